#pragma once
// Turning an endpoint address "[subnet:]id[@node]" into one instance row on
// one node, using the registry snapshots and the visibility settings, and
// the texts that name the nodes when an address is ambiguous.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kyt-identity/node_naming.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-proto/addr.h"
#include "kyt-proto/subnet_registry.h"

namespace kyt::store {

struct TargetFound {
  proto::Instance instance;
  bool operator==(const TargetFound&) const = default;
};

struct TargetAmbiguous {
  std::optional<std::string> node_part;  // the address's node part, when it had one
  // Full node ids without a node part; their first 8 characters with one.
  std::vector<std::string> candidates;
  bool operator==(const TargetAmbiguous&) const = default;
};

struct TargetNotFound {
  bool operator==(const TargetNotFound&) const = default;
};

using TargetResolution = std::variant<TargetFound, TargetAmbiguous, TargetNotFound>;

// True when `node_part` is not empty and, ignoring ASCII case, the row's
// node id begins with it or the row's node_label equals it.
bool node_text_matches(std::string_view node_part, const proto::Instance& row);

// True when `node_part` is not empty and, ignoring ASCII case, `node` begins
// with it or `label` equals it.
bool node_named(std::string_view node_part, std::string_view node, const std::optional<std::string>& label);

// The nodes that `addr`'s node part names (node_naming: a label outranks an
// id prefix), gathered as nodes_named describes, in the order met.
NamedNodes named_node_matches(const SnapshotSet& snapshots, const RosterStore& roster, const proto::QualifiedId& addr,
                              const VisibilityStore& visibility, const std::map<std::string, bool>& hide_new);

// The nodes, in node id order, that `addr`'s node part names among the
// nodes known in the subnets the address looks in (its subnet, else every
// snapshot) that this node belongs to (the keys of `hide_new`, one per
// subnet of subnet.json) and where its id is not hidden: the nodes of every
// row and label of those snapshots, and the roster's members of those
// subnets. An endpoint row is not needed: a node whose row of the id was
// refused as a collision or has gone Offline is still named. Empty without a
// node part.
std::vector<std::string> nodes_named(const SnapshotSet& snapshots, const RosterStore& roster,
                                     const proto::QualifiedId& addr, const VisibilityStore& visibility,
                                     const std::map<std::string, bool>& hide_new);

// Picks one of `candidates` (in order) for `addr`. Without a node part: the
// row of `own_node` (unless it does not hold the id and another node's row
// does: the id moved away), else the only other row, else the only row that holds the id
// (proto::row_holds_id: not stopped, shut down or gone there); several give
// Ambiguous with the full node ids of those that hold it (of every row when
// none does). With a node part: the row of each node it names, judged
// among the candidates' nodes and the nodes of `known` together (a label
// outranks an id prefix whether or not the labelled node has a row); one
// gives it, several give Ambiguous with the node part and each match's short
// id. No row: NotFound.
TargetResolution pick_target_instance(const std::vector<proto::Instance>& candidates, const proto::QualifiedId& addr,
                                      std::string_view own_node, const NamedNodes& known = {});

// Resolves `addr` against the snapshots. Without a subnet part every subnet
// where the id is not hidden is searched and each node keeps its newest
// listed row (proto::row_is_listed: not Offline, or of a node whose daemon
// stopped; earliest subnet on equal epochs), candidates in node id order;
// with one only that subnet's listed rows count, in stored order. Then pick_target_instance with `known`: the nodes the node part
// names beyond those rows (named_node_matches, and this node).
TargetResolution resolve_target_instances(const SnapshotSet& snapshots, const proto::QualifiedId& addr,
                                          std::string_view own_node, const VisibilityStore& visibility,
                                          const std::map<std::string, bool>& hide_new, const NamedNodes& known = {});

// The text shown for `node` among `candidates` (all candidate node ids): its
// label without control characters, or its short id when it has no label or
// another candidate carries the same label ignoring ASCII case.
std::string node_display_name(std::string_view node, const std::vector<std::string>& candidates,
                              const SnapshotSet& snapshots);

// "<id>@<node_display_name>" for each (endpoint id, node id) candidate,
// the display names judged among all the candidates' nodes.
std::vector<std::string> candidate_strings(const std::vector<std::pair<std::string, std::string>>& candidates,
                                           const SnapshotSet& snapshots);

// The ambiguity message: "several nodes hold '<id>' — pick one: id@name, ..."
// or, for a node part, "'@<part>' matches several nodes — pick one: id@short, ...".
std::string format_candidate_nodes(std::string_view bare_id, const TargetAmbiguous& ambiguous,
                                   const SnapshotSet& snapshots);

}  // namespace kyt::store
