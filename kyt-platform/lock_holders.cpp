#include "kyt-platform/lock_holders.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace kyt::platform {

std::vector<Pid> flock_holders(const std::filesystem::path& path) {
  std::vector<Pid> holders;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return holders;
  // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", the
  // device numbers in hex; a waiter's line has "->" after the number.
  const std::string file_id = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  // The kernel lists the locks a page at a time and finds its place again
  // by a line's number, so a lock released meanwhile before a page's end
  // can make a line of the next page be skipped: a held lock not found is
  // looked for again, a few times.
  for (int look = 0; look < 4 && holders.empty(); ++look) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream words(line);
      std::string number, kind, mode, access, pid, id;
      if (!(words >> number >> kind) || kind != "FLOCK") continue;
      if (!(words >> mode >> access >> pid >> id) || id != file_id) continue;
      Pid holder = 0;
      const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), holder);
      if (ec != std::errc() || end != pid.data() + pid.size()) continue;
      if (holder != 0 && std::find(holders.begin(), holders.end(), holder) == holders.end()) holders.push_back(holder);
    }
  }
  return holders;
}

}  // namespace kyt::platform
