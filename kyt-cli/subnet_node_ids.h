#pragma once
// How many nodes and endpoints each of this node's subnets counts, from the
// subnet store, the roster and the registry snapshots.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-proto/subnet_registry.h"

namespace kyt::cli {

struct SubnetCounts {
  std::string name;
  std::uint64_t nodes = 0;      // distinct node ids, at least 1
  std::uint64_t endpoints = 0;  // endpoint ids in the subnet's snapshot
};

// One row per subnet of `subnets` (only `only` when given), in store order:
// nodes counts the distinct ids among `self_id` (when known), the subnet's
// roster members without a tombstone and the nodes of every instance in its
// snapshot, at least 1; endpoints the endpoint ids of its snapshot (0 when
// it has none).
std::vector<SubnetCounts> subnet_node_ids(const store::SubnetStore& subnets, const store::RosterStore& roster,
                                          const std::map<std::string, proto::SubnetRegistry>& registries,
                                          const std::optional<std::string>& self_id,
                                          const std::optional<std::string>& only = std::nullopt);

}  // namespace kyt::cli
