#include "kyt-proto/registry_claim.h"

#include <utility>

namespace kyt::proto {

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

std::expected<ClaimOutcome, IdCollision> claim_local_instance(RegistryById& by_id, const VisibilityQuery& visibility,
                                                              std::string_view subnet, bool hide_new,
                                                              const std::string& endpoint_id, Instance row) {
  if (visibility.is_hidden(endpoint_id, subnet, hide_new)) return ClaimOutcome::Hidden;
  if (auto it = by_id.find(endpoint_id); it != by_id.end()) {
    IdCollision collision{endpoint_id, {}};
    for (const Instance& stored : it->second)
      if (stored.node != row.node) collision.nodes.push_back(stored.node);
    if (!collision.nodes.empty()) return std::unexpected(std::move(collision));
  }
  switch (merge_instance(by_id, endpoint_id, std::move(row))) {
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
