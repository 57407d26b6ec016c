/*
 * Works out which node's instance an address such as id, id@node or one limited to a subnet refers
 * to, and words the answer when several fit. Rows for the id are gathered from one subnet or
 * merged over all, without hidden and unlisted ones, and then narrowed to a single row, none, or a
 * list of candidates. A node part is matched against the rows and against names collected
 * beforehand from snapshots and the roster, which the caller passes in. The functions keep no
 * state of their own; the formatting ones look labels up in the same kind of snapshots.
 */
#include "kyt-identity/target_resolution.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-identity/node_naming.h"
#include "kyt-proto/registry_claim.h"

namespace kyt::store {

namespace {


// A subnet without an entry in the map counts as not hiding new endpoints. The flag is only handed
// on; the visibility store gives the verdict.
bool hidden_in(const VisibilityStore& visibility, const std::map<std::string, bool>& hide_new, std::string_view id,
               const std::string& subnet) {
  auto flag = hide_new.find(subnet);
  return visibility.is_hidden(id, subnet, flag != hide_new.end() && flag->second);
}

// Every subnet's listed rows for `id` (row_is_listed: a stopped node's
// rows are where the id lives while it is down), one per node: the newest
// epoch wins, the first row met keeps its place on a tie. Ordered by node id.
std::vector<proto::Instance> merged_candidates(const SnapshotSet& snapshots, const std::string& id,
                                               const VisibilityStore& visibility,
                                               const std::map<std::string, bool>& hide_new) {
  std::map<std::string, proto::Instance> by_node;
  for (const auto& [subnet, registry] : snapshots) {
    // Hiding is judged per subnet, so an id hidden in one can still be found through another.
    if (hidden_in(visibility, hide_new, id, subnet)) continue;
    auto rows = registry.by_id.find(id);
    if (rows == registry.by_id.end()) continue;
    for (const proto::Instance& row : rows->second) {
      if (!proto::row_is_listed(registry, row)) continue;
      auto [kept, inserted] = by_node.try_emplace(row.node, row);
      // try_emplace leaves an existing row alone, so a newer one must be copied over it. With
      // epochs 3, 3 and 5 the first row stays on the tie and the third replaces it.
      if (!inserted && row.epoch > kept->second.epoch) kept->second = row;
    }
  }
  std::vector<proto::Instance> out;
  out.reserve(by_node.size());
  for (auto& [node, row] : by_node) out.push_back(std::move(row));
  return out;
}

// A plain id among the rows of nodes other than this one: the only row,
// else the only row that holds the id, else Ambiguous.
TargetResolution pick_elsewhere(const std::vector<proto::Instance>& candidates) {
  // A sole row is taken even when it no longer holds the id, so a stopped id can still be reached.
  if (candidates.size() == 1) return TargetFound{candidates.front()};
  if (candidates.empty()) return TargetNotFound{};
  // Where the id was stopped, shut down or its daemon stopped, it yields
  // to the nodes where it lives on.
  std::vector<const proto::Instance*> holding;
  for (const proto::Instance& row : candidates)
    if (proto::row_holds_id(row)) holding.push_back(&row);
  if (holding.size() == 1) return TargetFound{*holding.front()};
  // node_part stays unset and the candidates are full node ids; format_candidate_nodes relies on
  // both to choose its wording.
  TargetAmbiguous ambiguous;
  // Lists only the holders when there are several, and every row when none holds the id.
  for (const proto::Instance& row : candidates)
    if (holding.empty() || proto::row_holds_id(row)) ambiguous.candidates.push_back(row.node);
  return ambiguous;
}

}  // namespace

bool node_named(std::string_view node_part, std::string_view node, const std::optional<std::string>& label) {
  return node_naming(node_part, node, label) != NodeNaming::None;
}

bool node_text_matches(std::string_view node_part, const proto::Instance& row) {
  return node_named(node_part, row.node, row.node_label);
}

NamedNodes named_node_matches(const SnapshotSet& snapshots, const RosterStore& roster, const proto::QualifiedId& addr,
                              const VisibilityStore& visibility, const std::map<std::string, bool>& hide_new) {
  NamedNodes named;
  // Without a node part there is nothing to match, so the result is empty and plain ids are
  // resolved from the rows alone.
  if (!addr.node || addr.node->empty()) return named;
  const std::string& part = *addr.node;
  for (const auto& [subnet, registry] : snapshots) {
    // A subnet missing from hide_new is passed over entirely, whatever its flag would be. This is
    // stricter than hidden_in, which treats a missing entry as false.
    if ((addr.subnet && *addr.subnet != subnet) || !hide_new.contains(subnet)) continue;
    if (hidden_in(visibility, hide_new, addr.id, subnet)) continue;
    // Walks the rows of every id, not just the wanted one, so a node can be recognised by a label
    // it shows on another endpoint.
    for (const auto& [id, rows] : registry.by_id)
      for (const proto::Instance& row : rows) named.add(row.node, node_naming(part, row.node, row.node_label));
    for (const auto& [node, label] : registry.node_labels) named.add(node, node_naming(part, node, label.label));
    // Roster members add nodes that may have no row in the snapshot. The public key serves as the
    // node id, and tombstoned members are left out.
    for (const RosterEntry& m : roster.members) {
      if (m.subnet != subnet || roster.is_tombstoned(subnet, m.pubkey_hex)) continue;
      // An empty label becomes no label, so that it is not compared with the node part as if it
      // were a name.
      const std::optional<std::string> label = m.label.empty() ? std::nullopt : std::optional<std::string>(m.label);
      named.add(m.pubkey_hex, node_naming(part, m.pubkey_hex, label));
    }
  }
  return named;
}

std::vector<std::string> nodes_named(const SnapshotSet& snapshots, const RosterStore& roster,
                                     const proto::QualifiedId& addr, const VisibilityStore& visibility,
                                     const std::map<std::string, bool>& hide_new) {
  std::vector<std::string> nodes = named_node_matches(snapshots, roster, addr, visibility, hide_new).nodes();
  // Sorted by node id, so the result does not depend on the order in which matches were collected.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

TargetResolution pick_target_instance(const std::vector<proto::Instance>& candidates, const proto::QualifiedId& addr,
                                      std::string_view own_node, const NamedNodes& known) {
  if (!addr.node) {
    // This node's row first, unless it let the id go there while another
    // node holds it: the id moved away.
    const bool held_elsewhere = std::ranges::any_of(
        candidates, [&](const proto::Instance& row) { return row.node != own_node && proto::row_holds_id(row); });
    // If this node's row let the id go and another node holds it, the row is passed over; if
    // nobody else holds it, the row is still the answer.
    for (const proto::Instance& row : candidates)
      if (row.node == own_node && (proto::row_holds_id(row) || !held_elsewhere)) return TargetFound{row};
    // Reaching this line with no holder elsewhere means this node has no row among the candidates,
    // or the loop would have returned it.
    if (!held_elsewhere) return pick_elsewhere(candidates);
    std::vector<proto::Instance> others = candidates;
    // Takes out this node's released row. At least one other row holds the id here, so the list
    // does not become empty.
    std::erase_if(others, [&](const proto::Instance& row) { return row.node == own_node; });
    return pick_elsewhere(others);
  }
  // Works on a copy, since the names found in the rows are added to those already known before the
  // matches are read.
  NamedNodes named = known;
  for (const proto::Instance& row : candidates) named.add(row.node, node_naming(*addr.node, row.node, row.node_label));
  std::vector<const proto::Instance*> matches;
  // Only candidate rows can match. A known node that has no row for this id adds nothing, and if
  // no row matches the target is not found.
  for (const proto::Instance& row : candidates)
    if (std::ranges::find(named.nodes(), row.node) != named.nodes().end()) matches.push_back(&row);
  if (matches.size() == 1) return TargetFound{*matches.front()};
  if (matches.empty()) return TargetNotFound{};
  TargetAmbiguous ambiguous{addr.node, {}};
  // Short ids here, unlike the full ids of pick_elsewhere, because they are printed as they stand.
  for (const proto::Instance* row : matches) ambiguous.candidates.push_back(short_id(row->node));
  return ambiguous;
}

TargetResolution resolve_target_instances(const SnapshotSet& snapshots, const proto::QualifiedId& addr,
                                          std::string_view own_node, const VisibilityStore& visibility,
                                          const std::map<std::string, bool>& hide_new, const NamedNodes& known) {
  if (!addr.subnet) {
    return pick_target_instance(merged_candidates(snapshots, addr.id, visibility, hide_new), addr, own_node, known);
  }
  auto snapshot = snapshots.find(*addr.subnet);
  // An unknown subnet, a hidden id and an id without rows all give the same answer, so the caller
  // cannot tell them apart.
  if (snapshot == snapshots.end()) return TargetNotFound{};
  if (hidden_in(visibility, hide_new, addr.id, *addr.subnet)) return TargetNotFound{};
  std::vector<proto::Instance> rows = instances_for_endpoint(snapshot->second, addr.id);
  // Applies the listing rule that merged_candidates applies on the other path, so both judge
  // stopped rows alike.
  std::erase_if(rows, [&](const proto::Instance& row) { return !proto::row_is_listed(snapshot->second, row); });
  return pick_target_instance(rows, addr, own_node, known);
}

std::string node_display_name(std::string_view node, const std::vector<std::string>& candidates,
                              const SnapshotSet& snapshots) {
  auto label = node_label_of(node, snapshots);
  if (!label) return short_id(node);
  for (const std::string& other : candidates) {
    // The node must skip itself, or its own label would count as a clash.
    if (other == node) continue;
    // Labels that differ only in case clash: with "Box" and "box" among the candidates, both nodes
    // are shown by short id.
    auto other_label = node_label_of(other, snapshots);
    if (other_label && iequals_ascii(*other_label, *label)) return short_id(node);
  }
  // The label goes through terminal_safe_line only here, on output; the comparison above uses it
  // as stored.
  return proto::terminal_safe_line(*label);
}

std::vector<std::string> candidate_strings(const std::vector<std::pair<std::string, std::string>>& candidates,
                                           const SnapshotSet& snapshots) {
  // The full list of nodes has to exist before the first name is made, because each label is
  // compared with those of all candidates.
  std::vector<std::string> nodes;
  nodes.reserve(candidates.size());
  for (const auto& [id, node] : candidates) nodes.push_back(node);
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (const auto& [id, node] : candidates)
    out.push_back(fmt::format("{}@{}", id, node_display_name(node, nodes, snapshots)));
  return out;
}

std::string format_candidate_nodes(std::string_view bare_id, const TargetAmbiguous& ambiguous,
                                   const SnapshotSet& snapshots) {
  // An unset node part marks a plain id: the candidates are full node ids and still need display
  // names.
  if (!ambiguous.node_part) {
    std::vector<std::pair<std::string, std::string>> candidates;
    for (const std::string& node : ambiguous.candidates) candidates.emplace_back(bare_id, node);
    return fmt::format("several nodes hold '{}' \u2014 pick one: {}", bare_id,
                       fmt::join(candidate_strings(candidates, snapshots), ", "));
  }
  std::vector<std::string> items;
  items.reserve(ambiguous.candidates.size());
  // These are already short ids, so they are not looked up for labels; the user gets a form that
  // tells equally named nodes apart.
  for (const std::string& short_node : ambiguous.candidates) items.push_back(fmt::format("{}@{}", bare_id, short_node));
  return fmt::format("'@{}' matches several nodes \u2014 pick one: {}", *ambiguous.node_part, fmt::join(items, ", "));
}

}  // namespace kyt::store
