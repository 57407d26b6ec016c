/*
 * Keeps a counter in a text file and advances it under a file lock. Loading is lenient and takes
 * no lock, so the held value may be stale; next() makes up for that by reading the file again once
 * it has the lock.
 */
#include "kyt-store/epoch_counter.h"

#include <limits>

#include "kyt-platform/file_lock.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/decimal_text.h"
#include "kyt-store/read_text_file.h"

namespace kyt::store {

std::uint64_t read_counter_file(const std::filesystem::path& path) {
  auto text = read_text_file(path, kSmallRecordBytes);
  if (!text) return 0;
  return parse_u64_decimal_trimmed(*text).value_or(0);
}

EpochCounter EpochCounter::open() { return load(epoch_path()); }

EpochCounter EpochCounter::load(const std::filesystem::path& path) {
  return EpochCounter(path, read_counter_file(path));
}

StoreResult<std::uint64_t> EpochCounter::next() {
  if (path_.has_parent_path()) {
    if (auto r = create_dir_all(path_.parent_path()); !r) return std::unexpected(r.error());
  }
  // The lock has a file of its own, since next() replaces the counter file while holding it.
  std::filesystem::path lock_path = path_;
  lock_path += ".lock";
  auto lock = platform::FileLock::acquire(lock_path);
  if (!lock) return std::unexpected(StoreError::from_platform(lock.error()));
  // Another holder may have advanced the file since this counter was opened.
  const std::uint64_t base = std::max(value_, read_counter_file(path_));
  if (base == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(StoreError::make(
        StoreErrc::InvalidData, "epoch counter overflowed u64 — unreachable in any real lifetime"));
  }
  // With 0 held and 1 stored, the result is 2.
  const std::uint64_t next_value = base + 1;
  if (auto w = replace_file(path_, std::to_string(next_value)); !w) return std::unexpected(w.error());
  // Updated only after the write succeeded, so a failed step leaves the held value alone.
  value_ = next_value;
  return next_value;
}

}  // namespace kyt::store
