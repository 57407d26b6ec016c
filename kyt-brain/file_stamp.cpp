/*
 * Condenses one stat call into three numbers compared for equality.
 */
#include "kyt-brain/file_stamp.h"

#include <sys/stat.h>

namespace kyt::brain {

FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // 2 s and 5 ns give 2'000'000'005.
  return {st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace kyt::brain
