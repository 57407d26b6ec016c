/*
 * Compares files by device and inode. The path forms first fill a stat, through a symbolic link or
 * of the link itself, then hand over to the stat comparison; a failed lookup on either side gives
 * false.
 */
#include "kyt-platform/same_file.h"

namespace kyt::platform {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool same_file(const struct stat& st, const std::filesystem::path& path, SameFileLinks links) {
  struct stat named {};
  const int rc = links == SameFileLinks::Follow ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named);
  return rc == 0 && same_file(st, named);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b, SameFileLinks links) {
  struct stat sa {};
  const int rc = links == SameFileLinks::Follow ? ::stat(a.c_str(), &sa) : ::lstat(a.c_str(), &sa);
  return rc == 0 && same_file(sa, b, links);
}

}  // namespace kyt::platform
