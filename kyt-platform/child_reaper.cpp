#include "kyt-platform/child_reaper.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace kyt::platform {
namespace {

constexpr auto kReapPause = std::chrono::seconds(1);

std::mutex& own_mutex() {
  static std::mutex m;
  return m;
}

// The children this process started, with their start times: an id that a
// later adopted orphan reuses has another start time.
std::map<pid_t, std::optional<std::uint64_t>>& own_children() {
  static std::map<pid_t, std::optional<std::uint64_t>> m;
  return m;
}

// The children of every thread of this process.
std::set<pid_t> current_children() {
  std::set<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return out;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
    for (long pid = 0; in >> pid;) {
      if (pid > 0) out.insert(static_cast<pid_t>(pid));
    }
  }
  ::closedir(tasks);
  return out;
}

}  // namespace

std::unique_lock<std::mutex> own_children_lock() { return std::unique_lock(own_mutex()); }

void note_own_child(const std::unique_lock<std::mutex>&, pid_t pid) {
  if (pid > 0) own_children()[pid] = process_start_ticks(static_cast<Pid>(pid));
}

std::vector<Pid> reap_adopted_orphans() {
  std::vector<Pid> reaped;
  const auto lock = own_children_lock();
  const std::set<pid_t> children = current_children();
  auto& own = own_children();
  // A noted child that is no longer ours was waited for by its owner.
  std::erase_if(own, [&](const auto& entry) { return !children.contains(entry.first); });
  for (const pid_t pid : children) {
    const auto id = static_cast<Pid>(pid);
    if (pid_alive(id)) continue;
    const auto noted = own.find(pid);
    if (noted != own.end() && (!noted->second || noted->second == process_start_ticks(id))) continue;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) reaped.push_back(id);
  }
  return reaped;
}

bool adopt_orphans() {
  static const bool adopted = [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
    try {
      std::thread([] {
        for (;;) {
          std::this_thread::sleep_for(kReapPause);
          (void)reap_adopted_orphans();
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the orphans stay until this process ends.
    }
    return true;
  }();
  return adopted;
}

}  // namespace kyt::platform
