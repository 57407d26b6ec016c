/*
 * Decides which rows and labels enter a subnet's registry and which node keeps an endpoint id. A
 * local claim passes the visibility check, then the collision check, and only then the merge by
 * epoch, so a hidden or refused claim leaves the registry as it was. Settling works on rows
 * already stored and turns surplus holders Offline. Claiming and settling share one test of
 * whether a row holds its id.
 */
#include "kyt-proto/registry_claim.h"

#include <algorithm>
#include <utility>

#include "kyt-proto/endpoint_entry.h"

namespace kyt::proto {

// Keeps one row per node in a list that starts that way. An update overwrites the row in place, so
// list order, which collision messages follow, stays the order of first arrival. With epoch 5
// stored, 5 is Stale and 6 is Updated.
MergeOutcome merge_instance(RegistryById& by_id, const std::string& endpoint_id, Instance row) {
  std::vector<Instance>& rows = by_id[endpoint_id];
  for (Instance& stored : rows) {
    if (stored.node != row.node) continue;
    if (row.epoch > stored.epoch) {
      stored = std::move(row);
      return MergeOutcome::Updated;
    }
    return MergeOutcome::Stale;
  }
  rows.push_back(std::move(row));
  return MergeOutcome::Added;
}

std::string IdCollision::message() const {
  std::string out = "endpoint id '" + endpoint_id + "' already exists in this subnet on node(s): ";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ", ";
    out += nodes[i];
  }
  return out;
}

MergeOutcome merge_node_label(SubnetRegistry& snapshot, const std::string& node, std::string label,
                              std::uint64_t epoch) {
  // The label is copied here because the temporary is built even when the node is already present;
  // moving it would leave nothing for the replacement below.
  const auto [it, added] = snapshot.node_labels.try_emplace(node, NodeLabel{label, epoch});
  if (added) return MergeOutcome::Added;
  if (epoch > it->second.epoch) {
    it->second = NodeLabel{std::move(label), epoch};
    return MergeOutcome::Updated;
  }
  return MergeOutcome::Stale;
}

bool row_holds_id(const Instance& row) { return listed_status(row) != InstanceStatus::Offline; }

std::expected<MergeOutcome, IdCollision> claim_endpoint_row(RegistryById& by_id, const std::string& endpoint_id,
                                                            Instance row) {
  // A row that holds nothing (stopped, shut down, purged) always goes in:
  // the other nodes learn that this node let the id go.
  const auto it = by_id.find(endpoint_id);
  if (it != by_id.end() && row_holds_id(row)) {
    // This node's stored row decides whether the claim is news about an id it has or a fresh
    // attempt to take it.
    const auto own = std::ranges::find(it->second, row.node, &Instance::node);
    // A node already holding the id keeps telling the others what it does
    // with it, whoever else took it meanwhile.
    if (own == it->second.end() || !row_holds_id(*own)) {
      IdCollision collision{endpoint_id, {}};
      for (const Instance& stored : it->second)
        if (stored.node != row.node && row_holds_id(stored)) collision.nodes.push_back(stored.node);
      // Collisions are gathered before anything is written, so a refusal leaves by_id untouched.
      if (!collision.nodes.empty()) return std::unexpected(std::move(collision));
    }
  }
  // Passing the collision check does not ensure entry: the epoch rule still applies and may answer
  // Stale.
  return merge_instance(by_id, endpoint_id, std::move(row));
}

// Picks the holder with the smallest node text first, then turns the other holders Offline.
// Holders C, B and D in that order keep B and return C, D. Rows that hold nothing are neither
// candidates nor reported.
std::vector<std::string> settle_collided_id(RegistryById& by_id, const std::string& endpoint_id) {
  std::vector<std::string> yielded;
  const auto it = by_id.find(endpoint_id);
  if (it == by_id.end()) return yielded;
  const Instance* keeper = nullptr;
  for (const Instance& row : it->second)
    if (row_holds_id(row) && (!keeper || row.node < keeper->node)) keeper = &row;
  if (!keeper) return yielded;
  const std::string kept = keeper->node;
  for (Instance& row : it->second) {
    if (row.node == kept || !row_holds_id(row)) continue;
    // The epoch stays as it was: a row stored at epoch 3 is not revived by a repeat of epoch 3,
    // but epoch 4 replaces it.
    row.status = InstanceStatus::Offline;
    yielded.push_back(row.node);
  }
  return yielded;
}

std::expected<ClaimOutcome, IdCollision> claim_local_instance(RegistryById& by_id, const VisibilityQuery& visibility,
                                                              std::string_view subnet, bool hide_new,
                                                              const std::string& endpoint_id, Instance row) {
  if (visibility.is_hidden(endpoint_id, subnet, hide_new)) return ClaimOutcome::Hidden;
  auto merged = claim_endpoint_row(by_id, endpoint_id, std::move(row));
  if (!merged) return std::unexpected(std::move(merged.error()));
  switch (*merged) {
    case MergeOutcome::Added:
      return ClaimOutcome::Added;
    case MergeOutcome::Updated:
      return ClaimOutcome::Replaced;
    case MergeOutcome::Stale:
      return ClaimOutcome::Unchanged;
  }
  return ClaimOutcome::Unchanged;
}

}  // namespace kyt::proto
