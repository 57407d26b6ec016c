/*
 * Rebuilds the tracking map from the present rows on each call, sorting each tracked row into
 * still within grace or aged, then erases the aged ones from by_id. A row skipped here loses its
 * timestamp, so its period starts anew once it is tracked again.
 */
#include "kyt-proto/registry_eviction.h"

#include <set>
#include <utility>

namespace kyt::proto {

std::size_t evict_aged_offline_rows(SubnetRegistry& snapshot, std::uint64_t now_ms, std::uint64_t grace_ms,
                                    std::string_view self) {
  using Key = std::pair<std::string, std::string>;
  const std::map<Key, std::uint64_t> old = std::exchange(snapshot.offline_since, {});
  std::map<Key, std::uint64_t> fresh;
  std::set<Key> aged;
  for (const auto& [id, rows] : snapshot.by_id) {
    for (const Instance& row : rows) {
      // A node whose daemon stopped keeps its rows until it is back.
      if (row.node == self || row.status != InstanceStatus::Offline || snapshot.stopped_nodes.contains(row.node))
        continue;
      Key key{id, row.node};
      const auto it = old.find(key);
      const std::uint64_t since = it != old.end() ? it->second : now_ms;
      // Unsigned subtraction would wrap for a clock that went back: since 90 at now 10 counts as
      // 0, not as a huge age.
      const std::uint64_t offline_for = since > now_ms ? 0 : now_ms - since;
      if (offline_for > grace_ms)
        aged.insert(std::move(key));
      else
        fresh.emplace(std::move(key), since);
    }
  }
  snapshot.offline_since = std::move(fresh);
  if (aged.empty()) return 0;
  std::size_t removed = 0;
  for (auto it = snapshot.by_id.begin(); it != snapshot.by_id.end();) {
    removed += std::erase_if(it->second, [&](const Instance& row) { return aged.contains({it->first, row.node}); });
    // The erased iterator is invalid, so erase supplies the next one.
    it = it->second.empty() ? snapshot.by_id.erase(it) : std::next(it);
  }
  return removed;
}

}  // namespace kyt::proto
