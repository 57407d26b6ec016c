/*
 * Edits the registry snapshots on disk in two steps under one folder lock. First each loaded
 * registry loses the given nodes' rows and labels, then the nodes are merged into the repair-evict
 * list. The second step runs even when the first removed nothing, since a running host may still
 * hold the nodes in memory. An empty node set, a missing folder or a lock that is not obtained
 * ends the call with 0 before either step.
 */
#include "kyt-delivery/snapshot_prune.h"

#include <vector>

#include "kyt-delivery/registry_host.h"
#include "kyt-json/json_codec.h"
#include "kyt-platform/file_lock.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-store/read_text_file.h"

namespace kyt::daemon {

std::uint64_t forget_nodes_in_snapshots(const std::filesystem::path& registry_dir,
                                        const std::set<std::string>& nodes) {
  std::error_code ec;
  if (nodes.empty() || !std::filesystem::is_directory(registry_dir, ec)) return 0;
  auto lock = platform::FileLock::acquire(registry_lock_path(registry_dir));
  if (!lock) return 0;
  std::uint64_t total = 0;
  for (auto& [stem, registry] : proto::load_subnet_registries(registry_dir)) {
    std::uint64_t removed = 0;
    for (auto it = registry.by_id.begin(); it != registry.by_id.end();) {
      removed += std::erase_if(it->second, [&](const proto::Instance& row) { return nodes.contains(row.node); });
      // erase hands back the following iterator, so the loop moves on without using the one it
      // just invalidated.
      it = it->second.empty() ? registry.by_id.erase(it) : std::next(it);
    }
    for (const std::string& node : nodes) removed += registry.node_labels.erase(node);
    if (removed == 0) continue;
    total += removed;
    write_json_atomic(registry_dir / (stem + ".json"), proto::subnet_registry_text(registry));
  }
  // Starts from the new nodes and adds those already queued, so nodes from an earlier call that
  // are still in the list are kept.
  std::set<std::string> queued(nodes.begin(), nodes.end());
  if (auto q = store::read_text_file(repair_evict_path(registry_dir)))
    if (auto ids = json::from_str<std::vector<std::string>>(*q)) queued.insert(ids->begin(), ids->end());
  write_json_atomic(repair_evict_path(registry_dir),
                    json::to_string_pretty(std::vector<std::string>(queued.begin(), queued.end())));
  return total;
}

}  // namespace kyt::daemon
