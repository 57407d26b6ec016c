#pragma once
// Taking removed nodes out of the registry snapshots from outside the brain
// (`subnet prune` and `subnet revoke`): their rows and labels leave every
// snapshot file, and the nodes are queued in repair-evict.meta, so that the
// brain's registry host drops them from memory too and its next write does
// not bring them back.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace kyt::daemon {

// Under the registry folder's lock: removes from every snapshot of
// `registry_dir` the instances whose node is in `nodes` (an endpoint left
// without instances goes) and those nodes' label entries, rewrites each
// snapshot that changed, and adds the nodes to repair-evict.meta. The
// number of instances and labels removed. A snapshot that cannot be written
// is passed over (its rows still count); a missing folder removes nothing.
std::uint64_t forget_nodes_in_snapshots(const std::filesystem::path& registry_dir,
                                        const std::set<std::string>& nodes);

}  // namespace kyt::daemon
