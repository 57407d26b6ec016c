/*
 * Edits the roster object the caller passes in, and records a peer's address in a separate store
 * file. This node's own rows go through upsert_member, which overwrites; a peer's rows go through
 * merge_member at lease epoch 0. The optional address from connection_node_address has the form
 * the later functions take. Times come from the caller as Unix seconds and are stored as decimal
 * text.
 */
#include "kyt-pairing/member_rows.h"

#include <unistd.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-identity/peer_addr_store.h"
#include "kyt-net/addr_ops.h"
#include "kyt-store/computer_name.h"
#include "kyt-store/epoch_counter.h"
#include "kyt-store/machine_id.h"

namespace kyt::pairing {

void write_error_line(std::string_view line) {
  std::string out(line);
  // The break joins the text before the write, so both go out in one call and another thread's
  // line cannot land between them.
  out.push_back('\n');
  (void)!::write(STDERR_FILENO, out.data(), out.size());
}

std::optional<json::Value> connection_node_address(const net::Connection& conn) {
  const proto::PeerAddr addr = net::current_endpoint_addr(conn);
  // A record without addresses must not count as one: note_responder_address would overwrite a
  // known address with it.
  if (addr.addrs.empty()) return std::nullopt;
  return addr.to_value();
}

SelfRowFacts read_self_row_facts(const std::filesystem::path& epoch_file, std::uint64_t now_secs) {
  return {store::computer_name().value_or(""), store::machine_id().value_or(""),
          store::EpochCounter::load(epoch_file).value(), now_secs};
}

void upsert_self_member(store::RosterStore& roster, const std::vector<store::SubnetRecord>& subnets,
                        std::string_view own_key_hex, const SelfRowFacts& facts) {
  const std::string seen = std::to_string(facts.now_secs);
  for (const store::SubnetRecord& r : subnets)
    roster.upsert_member(r.name, own_key_hex, facts.label, facts.machine_id, std::nullopt, seen, facts.lease_epoch);
}

void merge_peer_member(store::RosterStore& roster, std::string_view subnet, std::string_view peer_key_hex,
                       const std::optional<PairIntro>& intro, const std::optional<json::Value>& address,
                       std::uint64_t now_secs) {
  store::RosterEntry row;
  row.pubkey_hex = std::string(peer_key_hex);
  row.subnet = std::string(subnet);
  if (intro) {
    // The peer chose this text, and it may later be shown on a terminal.
    row.label = proto::terminal_safe_line(intro->label);
    row.machine_id = proto::terminal_safe_line(intro->machine_id);
  }
  row.address = address;
  row.last_seen = std::to_string(now_secs);
  row.lease_epoch = 0;
  // The membership exchange compares this stamp with removals: admitted at 1700, a removal stamped
  // 1600 is normally skipped as stale.
  row.admitted = row.last_seen;
  (void)roster.merge_member(std::move(row));
}

void note_responder_address(store::RosterStore& roster, std::string_view subnet, std::string_view holder_key_hex,
                            const std::optional<json::Value>& address, std::uint64_t now_secs) {
  if (!address) return;
  // An existing row is edited in place, so its label, lease epoch and stamps survive. The bare row
  // added otherwise has no admission stamp.
  for (store::RosterEntry& row : roster.members) {
    if (row.subnet == subnet && row.pubkey_hex == holder_key_hex) {
      row.address = *address;
      return;
    }
  }
  (void)roster.merge_member(
      {std::string(holder_key_hex), std::string(subnet), "", "", *address, std::to_string(now_secs), 0});
}

void seed_peer_address(const std::optional<json::Value>& address, std::string_view peer_key_hex,
                       const std::filesystem::path& peer_addrs, const ErrorLineFn& error_line) {
  if (!address) return;
  // With an empty error_line the failure is dropped, since calling an empty std::function would
  // throw.
  auto recorded = store::PeerAddrStore::record(peer_addrs, peer_key_hex, *address);
  if (!recorded && error_line)
    error_line("PEER_ADDR_SEED_FAIL:" + std::string(peer_key_hex) + ": " + recorded.error().message());
}

}  // namespace kyt::pairing
