/*
 * Reads a file's identity and times with one stat, and sets a modification time in the same
 * nanosecond unit.
 */
#include "kyt-platform/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace kyt::platform {

FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

bool set_file_mtime(const std::filesystem::path& path, std::int64_t unix_ns) {
  // The first entry is the access time, left alone by UTIME_OMIT; 2'000'000'005 splits into 2 s
  // and 5 ns.
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(unix_ns / 1'000'000'000), static_cast<long>(unix_ns % 1'000'000'000)}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace kyt::platform
