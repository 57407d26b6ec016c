#pragma once
// The roster rows and peer addresses a pairing ceremony leaves behind: this
// node's own row in each subnet it serves, the new member's row, and the
// new member's last known address. Every row carries the ceremony clock's
// Unix seconds as its last_seen. None of these fails towards its caller.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-json/json_value.h"
#include "kyt-net/quic_endpoint.h"
#include "kyt-pairing/pair_frame.h"

namespace kyt::pairing {

// Writes one whole line (without its line break) to standard error.
using ErrorLineFn = std::function<void(std::string_view line)>;
void write_error_line(std::string_view line);

// The peer's address record on `conn` as JSON; none when the connection
// knows no transport address for it.
std::optional<json::Value> connection_node_address(const net::Connection& conn);

// What this node's own rows say about it, read once per call site.
struct SelfRowFacts {
  std::string label;       // the computer name, empty when unset
  std::string machine_id;  // empty when none
  std::uint64_t lease_epoch = 0;
  std::uint64_t now_secs = 0;
};
SelfRowFacts read_self_row_facts(const std::filesystem::path& epoch_file, std::uint64_t now_secs);

// This node's row in every listed subnet (no address), replacing whatever
// row it had there.
void upsert_self_member(store::RosterStore& roster, const std::vector<store::SubnetRecord>& subnets,
                        std::string_view own_key_hex, const SelfRowFacts& facts);

// The row of a peer admitted now (label and machine id from its intro,
// stripped of control characters; its address when known; lease epoch 0;
// last seen and admitted at `now_secs`), added unless the roster has a row
// for it in that subnet.
void merge_peer_member(store::RosterStore& roster, std::string_view subnet, std::string_view peer_key_hex,
                       const std::optional<PairIntro>& intro, const std::optional<json::Value>& address,
                       std::uint64_t now_secs);

// Sets the seed holder's address in its row of `subnet`, leaving the row's
// other fields alone; without such a row adds a bare one (empty label and
// machine id, lease epoch 0). Without an address nothing changes.
void note_responder_address(store::RosterStore& roster, std::string_view subnet, std::string_view holder_key_hex,
                            const std::optional<json::Value>& address, std::uint64_t now_secs);

// Records the peer's address under its key in `peer_addrs`; without an
// address nothing happens. A failure prints "PEER_ADDR_SEED_FAIL:{key}: {error}".
void seed_peer_address(const std::optional<json::Value>& address, std::string_view peer_key_hex,
                       const std::filesystem::path& peer_addrs, const ErrorLineFn& error_line = write_error_line);

}  // namespace kyt::pairing
