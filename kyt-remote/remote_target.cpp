#include "kyt-remote/remote_target.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/node_naming.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-identity/target_resolution.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/computer_name.h"

namespace kyt::remote {

namespace {

// The nodes an address's node part names among every machine this node
// knows: this node (by its id or its label) and the nodes its subnets know.
store::NamedNodes nodes_named_by(const store::SnapshotSet& snapshots, const proto::QualifiedId& addr,
                                 std::string_view own_node, const store::VisibilityStore& visibility,
                                 const std::map<std::string, bool>& hide_new) {
  store::NamedNodes named =
      store::named_node_matches(snapshots, store::RosterStore::load(), addr, visibility, hide_new);
  if (!own_node.empty())
    named.add(std::string(own_node), store::node_naming(*addr.node, own_node, store::computer_name()));
  return named;
}

// Whether any row or label of any snapshot names a node by `part`.
bool named_in_any_snapshot(const store::SnapshotSet& snapshots, std::string_view part) {
  for (const auto& [subnet, registry] : snapshots) {
    for (const auto& [id, rows] : registry.by_id)
      for (const proto::Instance& row : rows)
        if (store::node_text_matches(part, row)) return true;
    for (const auto& [node, label] : registry.node_labels)
      if (store::node_named(part, node, label.label)) return true;
  }
  return false;
}

// Where an address goes when no row of its id matched its node part: the
// one node it names, which answers for its own endpoints.
RemoteResolution node_named_without_row(const store::SnapshotSet& snapshots, const proto::QualifiedId& addr,
                                        std::string_view own_node, const store::NamedNodes& named) {
  std::vector<std::string> nodes = named.nodes();
  std::sort(nodes.begin(), nodes.end());
  if (nodes.empty()) {
    // A machine only some other subnet's registry knows is no stranger.
    if (named_in_any_snapshot(snapshots, *addr.node)) return RemoteNotFound{};
    return RemoteUnknownNode{*addr.node};
  }
  if (nodes.size() == 1) {
    if (nodes.front() == own_node) return RemoteOwnNode{};
    return RemoteFound{nodes.front()};
  }
  store::TargetAmbiguous ambiguous{addr.node, {}};
  for (const std::string& node : nodes) ambiguous.candidates.push_back(store::short_id(node));
  return RemoteAmbiguous{store::format_candidate_nodes(addr.id, ambiguous, snapshots)};
}

}  // namespace

RemoteResolution resolve_remote_target(const store::SnapshotSet& given, const proto::QualifiedId& addr,
                                       std::string_view own_node) {
  // A removed node's rows may stay in the files until the daemon writes
  // them again: they name no machine to reach.
  std::optional<store::SnapshotSet> members;
  if (const store::RosterStore roster = store::RosterStore::load(); !roster.tombstones.empty()) {
    members.emplace(given);
    (void)store::drop_removed_nodes(*members, roster);
  }
  const store::SnapshotSet& snapshots = members ? *members : given;
  const auto subnets = store::SubnetStore::load();
  const auto visibility = store::VisibilityStore::load();
  const auto hide_new = store::hide_new_flags(subnets.subnets);
  // An empty node part names nothing: the address is looked up as written.
  const bool named_node = addr.node && !addr.node->empty();
  const store::NamedNodes named =
      named_node ? nodes_named_by(snapshots, addr, own_node, visibility, hide_new) : store::NamedNodes{};
  const auto resolution = store::resolve_target_instances(snapshots, addr, own_node, visibility, hide_new, named);
  if (const auto* ambiguous = std::get_if<store::TargetAmbiguous>(&resolution))
    return RemoteAmbiguous{store::format_candidate_nodes(addr.id, *ambiguous, snapshots)};
  if (const auto* found = std::get_if<store::TargetFound>(&resolution)) {
    if (found->instance.node == own_node) return RemoteOwnNode{};
    return RemoteFound{found->instance.node};
  }
  if (!named_node) return RemoteNotFound{};
  return node_named_without_row(snapshots, addr, own_node, named);
}

std::string unknown_node_text(std::string_view node_part) {
  // A machine its subnets removed is named as such: it was a member once.
  const store::RosterStore roster = store::RosterStore::load();
  std::vector<std::string> revoked_from;
  for (const store::RosterEntry& m : roster.members) {
    if (!roster.is_tombstoned(m.subnet, m.pubkey_hex)) continue;
    const std::optional<std::string> label = m.label.empty() ? std::nullopt : std::optional<std::string>(m.label);
    if (store::node_naming(node_part, m.pubkey_hex, label) == store::NodeNaming::None) continue;
    if (std::ranges::find(revoked_from, m.subnet) == revoked_from.end()) revoked_from.push_back(m.subnet);
  }
  const std::string shown = proto::terminal_safe_line(node_part);
  if (!revoked_from.empty()) {
    std::vector<std::string> subnets;
    for (const std::string& s : revoked_from) subnets.push_back(proto::terminal_safe_line(s));
    return fmt::format(
        "unknown node '{}': that machine was revoked from [{}] and is no member now, so no command reaches it (`kyt "
        "subnet status --nodes` lists the members)",
        shown, fmt::join(subnets, ", "));
  }
  return fmt::format(
      "unknown node '{}': no machine of this node's subnets has that label or node id prefix (`kyt subnet status "
      "--nodes` lists them)",
      shown);
}

std::optional<std::string> hosting_node_name(std::string_view target) {
  auto addr = proto::QualifiedId::parse(target);
  auto key = store::load_node_key();
  if (!addr || !key) return std::nullopt;
  const std::string own_node = proto::key_to_hex(key->verifying_key().bytes());
  const auto snapshots = proto::load_subnet_registries(store::registry_snapshot_dir());
  const RemoteResolution resolution = resolve_remote_target(snapshots, *addr, own_node);
  const auto* found = std::get_if<RemoteFound>(&resolution);
  if (!found) return std::nullopt;
  return node_display(found->node, snapshots);
}

std::string node_display(std::string_view node, const store::SnapshotSet& snapshots) {
  if (auto label = store::node_label_of(node, snapshots)) return proto::terminal_safe_line(*label);
  return store::short_id(node);
}

std::string local_endpoint_of(std::string_view target) {
  if (target.find('@') == std::string_view::npos) return std::string(target);
  auto addr = proto::QualifiedId::parse(target);
  auto key = store::load_node_key();
  if (!addr || !key) return std::string(target);
  const std::string own_node = proto::key_to_hex(key->verifying_key().bytes());
  const auto snapshots = proto::load_subnet_registries(store::registry_snapshot_dir());
  if (std::holds_alternative<RemoteOwnNode>(resolve_remote_target(snapshots, *addr, own_node))) return addr->id;
  return std::string(target);
}

}  // namespace kyt::remote
