#pragma once
// Whether a process waits for a flock: a blocked flock shows in /proc/locks
// as "->" on the file's inode. Tests that hold a lock from outside use it to
// see that an operation waits for it, with no sleep.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kyt::testing {

// True once some process (this one's other threads included) waits for the
// lock on `file`.
inline bool someone_waits_on(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

}  // namespace kyt::testing
