#pragma once
// What tells the brain that a file it keeps in memory was replaced or
// changed: its inode, size and modification time. Stores are written by an
// atomic rename, so a new content is a new inode.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace kyt::brain {

struct FileStamp {
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path`; all zero when it is missing or cannot be
// looked at.
FileStamp stamp_of(const std::filesystem::path& path);

}  // namespace kyt::brain
