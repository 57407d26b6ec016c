/*
 * Hands each stored seed to at most one taker, with one mutex guarding both operations.
 */
#include "kyt-broker/seed_map.h"

namespace kyt::daemon {

void SeedMap::put(proto::Seed seed) {
  // Read before `seed` is moved from below.
  const std::uint32_t pid = seed.parent_pid;
  std::lock_guard lock(mutex_);
  seeds_.insert_or_assign(pid, std::move(seed));
}

std::optional<proto::Seed> SeedMap::take(std::uint32_t parent_pid) {
  std::lock_guard lock(mutex_);
  auto node = seeds_.extract(parent_pid);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

}  // namespace kyt::daemon
