#include "kyt-brain/push_space.h"

#include <sys/statvfs.h>

#include <mutex>

namespace kyt::brain {

namespace {

// What the open pushes of this process still have to write.
std::mutex claims_mu;
std::uint64_t claimed_bytes = 0;

}  // namespace

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder) {
  struct statvfs vfs{};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::optional<PushSpaceClaim> PushSpaceClaim::take(const std::filesystem::path& folder, std::uint64_t bytes) {
  std::lock_guard lock(claims_mu);
  // Read under the lock: two pushes never both count the same free bytes.
  if (auto free = free_bytes(folder); free && (bytes > *free || claimed_bytes > *free - bytes)) return std::nullopt;
  claimed_bytes += bytes;
  return PushSpaceClaim(bytes);
}

void PushSpaceClaim::shrink_to(std::uint64_t bytes) {
  if (bytes >= bytes_) return;
  std::lock_guard lock(claims_mu);
  claimed_bytes -= std::min(claimed_bytes, bytes_ - bytes);
  bytes_ = bytes;
}

}  // namespace kyt::brain
