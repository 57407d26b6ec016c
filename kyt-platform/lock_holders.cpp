#include "kyt-platform/lock_holders.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kyt::platform {
namespace {

template <typename T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "<major>:<minor>:<inode>", the device numbers in hex.
bool parse_file_id(std::string_view id, FlockEntry& entry) {
  const auto first = id.find(':');
  const auto second = first == std::string_view::npos ? first : id.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  unsigned major_number = 0, minor_number = 0;
  std::uint64_t inode = 0;
  if (!parse_number(id.substr(0, first), major_number, 16) ||
      !parse_number(id.substr(first + 1, second - first - 1), minor_number, 16) ||
      !parse_number(id.substr(second + 1), inode))
    return false;
  entry.device = makedev(major_number, minor_number);
  entry.inode = static_cast<ino_t>(inode);
  return true;
}

}  // namespace

std::vector<FlockEntry> held_flocks() {
  std::vector<FlockEntry> held;
  // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a
  // waiter's line has "->" after the number, and so fails to parse here.
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, kind, mode, access, pid, id;
    if (!(words >> number >> kind) || kind != "FLOCK") continue;
    if (!(words >> mode >> access >> pid >> id)) continue;
    FlockEntry entry;
    if (!parse_number(std::string_view(pid), entry.pid) || entry.pid == 0 || !parse_file_id(id, entry)) continue;
    entry.shared = access == "READ";
    held.push_back(entry);
  }
  return held;
}

std::vector<Pid> flock_holders(const std::filesystem::path& path, bool shared_only) {
  std::vector<Pid> holders;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return holders;
  // The kernel lists the locks a page at a time and finds its place again
  // by a line's number, so a lock released meanwhile before a page's end
  // can make a line of the next page be skipped: a held lock not found is
  // looked for again, a few times.
  for (int look = 0; look < 4 && holders.empty(); ++look) {
    for (const FlockEntry& entry : held_flocks()) {
      if (entry.device != st.st_dev || entry.inode != st.st_ino || (shared_only && !entry.shared)) continue;
      if (std::find(holders.begin(), holders.end(), entry.pid) == holders.end()) holders.push_back(entry.pid);
    }
  }
  return holders;
}

}  // namespace kyt::platform
