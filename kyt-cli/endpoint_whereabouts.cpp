/*
 * Works out whether an endpoint id belongs to this machine and, if not, words the refusal that
 * tells a person where to go. Local traces (perch, address row, daemon) answer whether it is here;
 * the subnet registry snapshots answer which other nodes list it. An address with a subnet or node
 * part goes through own_id_of, which resolves it to a local id or a refusal; the public variants
 * differ mainly in the refusal they supply for an endpoint found elsewhere. Registry files are
 * read again on each lookup, so two calls in one command can see different states.
 */
#include "kyt-cli/endpoint_whereabouts.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "kyt-cli/endpoint_id_check.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-identity/endpoint_holders.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_state_reads.h"
#include "kyt-identity/target_resolution.h"
#include "kyt-ipc/broker_query.h"
#include "kyt-proto/registry_claim.h"
#include "kyt-remote/remote_target.h"
#include "kyt-store/home_door.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/perch_store.h"

namespace kyt::cli {

namespace fs = std::filesystem;

// A removed node's rows may still be in the files until the daemon writes
// them again.
store::SnapshotSet member_snapshots() {
  store::SnapshotSet snapshots = proto::load_subnet_registries(store::registry_snapshot_dir());
  (void)store::drop_removed_nodes(snapshots, store::RosterStore::load());
  return snapshots;
}

bool endpoint_is_here(std::string_view id) {
  // A perch lookup that fails counts as a perch being there, so an unreadable folder is not taken
  // for a missing endpoint. The daemon is asked last, and only when neither a perch nor an address
  // row was found.
  const auto perch = store::home_entry_kind(store::perch_dir(id));
  const bool has_any = !perch || *perch ||
                       store::AgentRegistry::address_row(id, store::ulkery_dir()) ||
                       daemon::endpoint_hosted_here(id);
  // Traces left on this machine do not make the endpoint local once its id has moved to another
  // node.
  return has_any && moved_to(id).empty();
}

std::vector<std::string> holders_elsewhere(std::string_view id) { return store::holders_elsewhere(id); }

std::vector<std::string> moved_to(std::string_view id) { return store::moved_away_to(id); }

std::vector<std::string> yielded_to(std::string_view id) {
  // The id is checked before perch_dir makes a path of it.
  if (!proto::validate_endpoint_id(id)) return {};
  // Only an id up here can have yielded: one with no record here, or one
  // let go, is where the registry says for other reasons.
  if (!store::perch_is_live(store::perch_dir(id))) return {};
  return yielded_in(member_snapshots(), id);
}

std::vector<std::string> yielded_in(const store::SnapshotSet& snapshots, std::string_view id) {
  // Without an own node id no row can be recognised as this machine's, so nothing is reported as
  // yielded.
  const std::optional<std::string> self = store::local_node_id_hex();
  if (!self) return {};
  // One row of this node that still holds the id, in whichever subnet, settles it: if this node
  // holds it in one subnet and another node holds it in a second, the result is empty.
  for (const auto& [subnet, registry] : snapshots)
    for (const proto::Instance& row : store::instances_for_endpoint(registry, id))
      if (row.node == *self && proto::row_holds_id(row)) return {};
  return store::holders_elsewhere_in(snapshots, id);
}

namespace {

// Node ids of the other machines that list the id, in the order first met. A node that lists it in
// two subnets appears once. When the own node id is unknown, no row can be left out as this
// machine's.
std::vector<std::string> listed_holders(const store::SnapshotSet& snapshots, std::string_view id) {
  const std::optional<std::string> self = store::local_node_id_hex();
  std::vector<std::string> holders;
  for (const auto& [subnet, registry] : snapshots) {
    for (const proto::Instance& row : store::instances_for_endpoint(registry, id)) {
      if (!proto::row_is_listed(registry, row) || (self && row.node == *self)) continue;
      if (std::find(holders.begin(), holders.end(), row.node) == holders.end()) holders.push_back(row.node);
    }
  }
  return holders;
}

}  // namespace

std::vector<std::string> nodes_listing(std::string_view id) { return listed_holders(member_snapshots(), id); }

std::string lives_elsewhere_text(std::string_view id, std::string_view command) {
  // Holders and their display names come from this one set, so a registry rewrite between two
  // reads cannot make them disagree.
  const store::SnapshotSet snapshots = member_snapshots();
  const std::vector<std::string> holders = listed_holders(snapshots, id);
  if (holders.empty()) return "`kyt endpoint list` shows where it lives";
  std::vector<std::string> shown;
  for (const std::string& node : holders) shown.push_back(store::node_display_name(node, holders, snapshots));
  return fmt::format("it lives on {}: run `{}` there", fmt::join(shown, ", "), command);
}

// The tail is put straight after the id, so it must bring its own leading blank: verb "stop", id
// "a" and tail " --x" give `kyt endpoint stop a --x`. The label gets "_FAIL:" appended, so it is
// passed without it.
std::string not_hosted_here_line(std::string_view label, std::string_view verb, std::string_view id,
                                 std::string_view tail) {
  if (listed_holders(member_snapshots(), id).empty())
    return fmt::format("{0}_FAIL:{1}: no endpoint {1} exists on this node, and no other machine lists it", label, id);
  return fmt::format("{}_FAIL:{}: this endpoint is not hosted on this node \u2014 {}", label, id,
                     lives_elsewhere_text(id, fmt::format("kyt endpoint {} {}{}", verb, id, tail)));
}

// The perch is tried first, then the subnet state; nullopt means neither reported a problem.
std::optional<std::string> whereabouts_unreadable(std::string_view id) {
  if (auto perch = store::unreadable_perch(id)) return perch;
  return store::unreadable_subnet_state();
}

std::optional<std::string> not_here_refusal(std::string_view label, std::string_view verb, std::string_view id,
                                            std::string_view tail) {
  // This has to come before the other two steps: endpoint_is_here takes a failed perch lookup for
  // a presence, and subnet state that cannot be read could make the line below claim that no
  // machine lists the id.
  if (auto closed = whereabouts_unreadable(id)) return fmt::format("{}_FAIL:{}: {}", label, id, *closed);
  if (endpoint_is_here(id)) return std::nullopt;
  return not_hosted_here_line(label, verb, id, tail);
}

// Gives a line only when another machine lists the id. An id that is neither here nor listed
// elsewhere yields nullopt, the same as a local one, so the caller has to handle an unknown id
// itself.
std::optional<std::string> hosted_elsewhere_line(std::string_view label, std::string_view verb, std::string_view id,
                                                 std::string_view tail) {
  if (endpoint_is_here(id) || listed_holders(member_snapshots(), id).empty()) return std::nullopt;
  return not_hosted_here_line(label, verb, id, tail);
}

// Unlike hosted_elsewhere_line, this also answers for an id nobody lists, and unlike
// not_here_refusal it does not look for unreadable state first.
std::optional<std::string> not_here_line(std::string_view label, std::string_view verb, std::string_view id,
                                         std::string_view tail) {
  if (endpoint_is_here(id)) return std::nullopt;
  return not_hosted_here_line(label, verb, id, tail);
}

namespace {

// How a command refuses an address of another machine's endpoint: the
// address as parsed, and how the machine found for it is shown (nullptr
// when no machine is found for it).
using ElsewhereRefusal = std::function<IdRefusal(const proto::QualifiedId& addr, const std::string* node)>;

// Whether the registry lists `id` on `node` (a row not offline there, or
// one waiting for that node's stopped daemon).
bool listed_on(const store::SnapshotSet& snapshots, std::string_view node, std::string_view id) {
  for (const auto& [subnet, registry] : snapshots) {
    for (const proto::Instance& row : store::instances_for_endpoint(registry, id))
      if (row.node == node && proto::row_is_listed(registry, row)) return true;
  }
  return false;
}

// The refusal of an address whose node part names another machine that
// does not list the id: where it lives is said from the registry, this
// machine included.
IdRefusal not_listed_there(std::string_view given, std::string_view node, std::string_view id,
                           const LocalCommand& command) {
  const std::string run = fmt::format("kyt endpoint {} {}{}", command.verb, id, command.tail);
  const std::string where = endpoint_is_here(id) ? fmt::format("it lives on this machine: run `{}` here", run)
                                                 : lives_elsewhere_text(id, run);
  return IdRefusal{fmt::format("NO_ENDPOINT:{} \u2014 {} does not list {}; {}", given, node, id, where)};
}

// Turns an id or address into the id of an endpoint of this machine. The resolver's outcomes are
// taken in turn: own node, unknown node, ambiguous, found on a machine, and last no machine found.
// The elsewhere callback words the refusal only for a found machine that does list the id and for
// the last case; the other refusals are worded here.
std::expected<std::string, IdRefusal> own_id_of(std::string_view given, const LocalCommand& command,
                                                const ElsewhereRefusal& elsewhere) {
  // Text with neither delimiter is taken as a local id and returned as given, without being
  // validated or looked up.
  if (given.find_first_of("@:") == std::string_view::npos) return std::string(given);
  const auto addr = proto::QualifiedId::parse(given);
  if (!addr) return std::unexpected(IdRefusal{"ERROR: invalid id: " + addr.error().message(), kInvalidIdExit});
  const std::string own = store::local_node_id_hex().value_or("");
  // These snapshots may still hold rows of removed nodes; the listed_on check below reads the
  // filtered set instead.
  const store::SnapshotSet snapshots = proto::load_subnet_registries(store::registry_snapshot_dir());
  const remote::RemoteResolution where = remote::resolve_remote_target(snapshots, *addr, own);
  // Naming this node is enough: whether the endpoint exists here is left to the caller.
  if (std::holds_alternative<remote::RemoteOwnNode>(where)) return addr->id;
  if (const auto* unknown = std::get_if<remote::RemoteUnknownNode>(&where))
    return std::unexpected(
        IdRefusal{fmt::format("UNKNOWN_NODE:{} \u2014 {}", given, remote::unknown_node_text(unknown->node_part))});
  if (const auto* ambiguous = std::get_if<remote::RemoteAmbiguous>(&where))
    return std::unexpected(
        IdRefusal{fmt::format("AMBIGUOUS:{} \u2014 {}", given, proto::terminal_safe_line(ambiguous->text))});
  if (const auto* found = std::get_if<remote::RemoteFound>(&where)) {
    const std::string node = remote::node_display(found->node, snapshots);
    // The node part alone is no proof that the endpoint is there; the
    // machine is named as the address names it.
    if (!listed_on(member_snapshots(), found->node, addr->id))
      return std::unexpected(not_listed_there(
          given, addr->node ? proto::terminal_safe_line(*addr->node) : node, addr->id, command));
    return std::unexpected(elsewhere(*addr, &node));
  }
  // No row names a machine for it: an address without a node part is this
  // machine's endpoint when this machine has it.
  if (!addr->node && endpoint_is_here(addr->id)) return addr->id;
  return std::unexpected(elsewhere(*addr, nullptr));
}

}  // namespace

std::expected<std::string, IdRefusal> local_id_of(std::string_view given, const LocalCommand& command) {
  return own_id_of(given, command, [&](const proto::QualifiedId& addr, const std::string* node) {
    // With no machine found, the registry is asked again for holders, and the line says so when
    // there are none.
    if (!node) return IdRefusal{not_hosted_here_line(command.label, command.verb, addr.id, command.tail)};
    return IdRefusal{fmt::format(
        "{}_FAIL:{}: this endpoint is not hosted on this node \u2014 it lives on {}: run `kyt endpoint {} {}{}` there",
        command.label, addr.id, *node, command.verb, addr.id, command.tail)};
  });
}

// The callback runs only if its text is needed, and it does not replace the refusals for an
// invalid, unknown, ambiguous or unlisted address.
std::expected<std::string, IdRefusal> local_id_or(std::string_view given, const LocalCommand& command,
                                                  const std::function<std::string()>& elsewhere) {
  return own_id_of(given, command,
                   [&](const proto::QualifiedId&, const std::string*) { return IdRefusal{elsewhere()}; });
}

// Three outcomes: a local id, an error for an address that does not parse, and an empty optional
// for everything refused otherwise. The command and the refusal text can stay blank because those
// refusals are dropped.
std::expected<std::optional<std::string>, IdRefusal> own_endpoint_of(std::string_view given) {
  auto id = own_id_of(given, LocalCommand{}, [](const proto::QualifiedId&, const std::string*) { return IdRefusal{}; });
  if (id) return std::optional<std::string>(std::move(*id));
  // The exit code alone tells a malformed address from an endpoint elsewhere, so other refusals
  // must not use kInvalidIdExit.
  if (id.error().exit_code == kInvalidIdExit) return std::unexpected(std::move(id.error()));
  return std::optional<std::string>();
}

// True for "a@n", false for "s:a", which names only a subnet, and for text that does not parse.
bool names_a_node(std::string_view given) {
  const auto addr = proto::QualifiedId::parse(given);
  return addr && addr->node && !addr->node->empty();
}

std::expected<std::string, IdRefusal> local_only_id_of(std::string_view verb, std::string_view given) {
  return local_id_or(given, LocalCommand{"LOCAL_ONLY", verb, ""}, [&] { return local_only_line(verb, given); });
}

std::optional<std::string> live_elsewhere_note(std::string_view id) {
  const store::SnapshotSet snapshots = member_snapshots();
  // The holders come from holders_elsewhere_in, not from the wider listed_holders, because the
  // note says the id is live there.
  const std::vector<std::string> holders = store::holders_elsewhere_in(snapshots, id);
  if (holders.empty()) return std::nullopt;
  std::vector<std::string> shown;
  for (const std::string& node : holders) shown.push_back(store::node_display_name(node, holders, snapshots));
  return fmt::format(
      "  note: {0} is live on {1} too: ids are unique across a subnet, so the other machines list it there, not "
      "here, until it stops there (`kyt endpoint list` shows where it lives)",
      id, fmt::join(shown, ", "));
}

// nullopt also covers an address that does not parse or has no node part, so it does not mean that
// the node is known.
std::optional<std::string> unknown_node_line(std::string_view address) {
  auto addr = proto::QualifiedId::parse(address);
  if (!addr || !addr->node || addr->node->empty()) return std::nullopt;
  const std::string own = store::local_node_id_hex().value_or("");
  const store::SnapshotSet snapshots = proto::load_subnet_registries(store::registry_snapshot_dir());
  if (!std::holds_alternative<remote::RemoteUnknownNode>(remote::resolve_remote_target(snapshots, *addr, own)))
    return std::nullopt;
  return fmt::format("UNKNOWN_NODE:{} \u2014 {}", address, remote::unknown_node_text(*addr->node));
}

std::string local_only_line(std::string_view verb, std::string_view address) {
  // A node part that names no machine of this node's subnets (none such, or
  // removed) is said so, not offered as the place to run the command.
  if (auto unknown = unknown_node_line(address)) return *unknown;
  // The endpoint id and the node of "[subnet:]id[@node]", as parsed; text
  // that does not parse is cut at its first delimiter.
  const auto addr = proto::QualifiedId::parse(address);
  // Used when parsing fails: "a@b:c" would be cut into "a" and "b:c". With no delimiter the cut is
  // npos, so the whole text is the id and the node stays empty.
  const std::size_t cut = address.find_first_of("@:");
  const std::string id = addr ? addr->id : std::string(address.substr(0, cut));
  std::string node = addr ? addr->node.value_or("")
                          : std::string(cut == std::string_view::npos ? std::string_view() : address.substr(cut + 1));
  if (node.empty()) node = "the machine that hosts it";
  // Only a lifecycle verb has a remote road to offer beside it.
  const std::string remote_road =
      verb == "stop" || verb == "purge" ? fmt::format(", or use `kyt endpoint suspend {}` remotely", address) : "";
  return fmt::format("LOCAL_ONLY:{0} \u2014 {1} acts on this machine's endpoints only; run `kyt endpoint {1} {2}` on "
                     "{3}{4}",
                     address, verb, id, node, remote_road);
}

}  // namespace kyt::cli
