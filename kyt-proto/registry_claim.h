#pragma once
// Entering rows into a subnet's registry: the merge by epoch, and the claim
// of one of this node's endpoints, which keeps hidden endpoints out and
// refuses an id that another node already holds in the subnet.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-proto/subnet_registry.h"

namespace kyt::proto {

using RegistryById = std::map<std::string, std::vector<Instance>>;

// What merge_instance did with a row.
enum class MergeOutcome {
  Added,    // no row of that node was listed: appended
  Updated,  // that node's row had a lower epoch: replaced whole
  Stale,    // that node's row had the same or a higher epoch: the new row was dropped
};

// Merges `row` into the list of `endpoint_id` (created when missing): the
// row of the same node (exact text) is replaced only by a higher epoch.
MergeOutcome merge_instance(RegistryById& by_id, const std::string& endpoint_id, Instance row);

// Merges a node's label by the same rule: absent -> Added, a stored label
// of lower epoch -> Updated (replaced), otherwise Stale (dropped).
MergeOutcome merge_node_label(SubnetRegistry& snapshot, const std::string& node, std::string label,
                              std::uint64_t epoch);

// The answer to "is this endpoint hidden in this subnet?", given by the
// visibility store.
class VisibilityQuery {
 public:
  virtual ~VisibilityQuery() = default;
  // True when `endpoint_id` is hidden in `subnet`; `hide_new` is the
  // subnet's hide-new-endpoints flag.
  virtual bool is_hidden(std::string_view endpoint_id, std::string_view subnet, bool hide_new) const = 0;
};

// The result of a claim that was not refused.
enum class ClaimOutcome {
  Added,      // appended to the endpoint's list
  Replaced,   // replaced this node's earlier row (lower epoch)
  Unchanged,  // this node's stored row was kept, the new one dropped
  Hidden,     // the endpoint is hidden in the subnet: nothing entered
};

// A claim refused because other nodes already hold the endpoint id.
struct IdCollision {
  std::string endpoint_id;
  std::vector<std::string> nodes;  // the other nodes, in list order

  // "endpoint id 'x' already exists in this subnet on node(s): a, b"
  std::string message() const;
  bool operator==(const IdCollision&) const = default;
};

// Whether a row holds its endpoint id on its node: it is not listed
// offline there (stopped, shut down, purged or its daemon stopped).
bool row_holds_id(const Instance& row);

// Claims `row` (one of this node's rows) for `endpoint_id`: an IdCollision
// naming the other nodes (in list order) whose rows hold the id, when `row`
// holds it and this node's stored row does not (by_id unchanged); otherwise
// merges it. A row that holds nothing always merges, and so does every row
// of a node whose stored row holds the id: a node's own news of an id it
// has reaches the others, and rows that let the id go yield to a live one.
std::expected<MergeOutcome, IdCollision> claim_endpoint_row(RegistryById& by_id, const std::string& endpoint_id,
                                                            Instance row);

// Rows of two nodes that both hold `endpoint_id` (they took it while they
// could not hear each other, as across a partition): every node keeps the
// one of the lowest node id and lists the others Offline (their epochs
// kept, so their node's next news replaces them). The same rule on every
// machine leaves one holder everywhere. Returns the nodes whose rows were
// turned Offline, in list order.
std::vector<std::string> settle_collided_id(RegistryById& by_id, const std::string& endpoint_id);

// Claims `row` (one of this node's rows) for `endpoint_id` in `subnet`:
// Hidden when the visibility query hides it (checked first, so a hidden
// endpoint never collides); otherwise claim_endpoint_row.
std::expected<ClaimOutcome, IdCollision> claim_local_instance(RegistryById& by_id, const VisibilityQuery& visibility,
                                                              std::string_view subnet, bool hide_new,
                                                              const std::string& endpoint_id, Instance row);

}  // namespace kyt::proto
