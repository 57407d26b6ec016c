#pragma once
// What tells a file's content apart for re-reading: device, inode, size and
// the modification and change times. The stores are replaced whole by a
// rename, so any save gives a new stamp; a cached reading is kept while the
// stamp stays the same.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace kyt::platform {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (following links); all zero when it is
// missing or cannot be looked at.
FileStamp file_stamp(const std::filesystem::path& path);

// Sets the modification time of the file at `path` (following links) to
// `unix_ns`, its access time unchanged; false when that failed.
bool set_file_mtime(const std::filesystem::path& path, std::int64_t unix_ns);

}  // namespace kyt::platform
