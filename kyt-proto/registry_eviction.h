#pragma once
// Dropping registry rows that stayed Offline longer than a grace period.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kyt-proto/subnet_registry.h"

namespace kyt::proto {

// Tracks when each Offline row of another node was first seen Offline (in
// the snapshot's in-memory offline_since; rows that are no longer Offline
// drop out, so a later Offline period starts anew) and removes the rows
// Offline for more than `grace_ms` at `now_ms`, then any endpoint id left
// without rows. This node's own rows and those of a node noted stopped
// (stopped_nodes) are never removed here. Returns the number of rows
// removed.
std::size_t evict_aged_offline_rows(SubnetRegistry& snapshot, std::uint64_t now_ms, std::uint64_t grace_ms,
                                    std::string_view self);

}  // namespace kyt::proto
