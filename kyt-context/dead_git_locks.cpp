#include "kyt-context/dead_git_locks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "kyt-platform/process_facts.h"

namespace kyt::context {

namespace {

// A two-hex-digit folder of loose objects: many files, never a lock.
bool loose_object_folder(const fs::path& rel) {
  const std::string first = rel.begin() == rel.end() ? std::string() : rel.begin()->string();
  if (first != "objects") return false;
  const std::string name = rel.filename().string();
  return name.size() == 2 && std::ranges::all_of(name, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool under(const fs::path& path, const fs::path& root) {
  const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

}  // namespace

std::vector<fs::path> git_lock_files(const fs::path& seed) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(seed, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    const fs::file_status st = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(st)) {
      if (loose_object_folder(it->path().lexically_relative(seed))) it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(st) && it->path().extension() == ".lock") out.push_back(it->path());
  }
  std::ranges::sort(out);
  return out;
}

bool git_runs_in(const fs::path& root) {
  std::error_code ec;
  const fs::path store = fs::weakly_canonical(root, ec);
  if (ec) return true;
  const pid_t self = ::getpid();
  for (const auto& [pid, parent] : platform::process_table()) {
    if (static_cast<pid_t>(pid) == self) continue;
    const std::optional<std::string> image = platform::process_image_name(pid);
    if (!image || !(*image == "git" || image->starts_with("git-"))) continue;
    if (platform::process_state(pid) == 'Z') continue;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::error_code cwd_ec;
    const fs::path cwd = fs::read_symlink(proc / "cwd", cwd_ec);
    if (cwd_ec) {
      struct stat st;
      // Gone meanwhile, or another user's that could not write here.
      if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
      return true;
    }
    if (under(cwd, store)) return true;
  }
  return false;
}

std::vector<fs::path> remove_dead_git_locks(const ContextStore& store) {
  std::vector<fs::path> removed;
  // File times come from a coarser clock: a second of slack.
  const fs::file_time_type asked = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  if (git_runs_in(store.root)) return removed;
  const std::vector<fs::path> locks = git_lock_files(store.seed);
  if (locks.empty() || git_runs_in(store.root)) return removed;
  for (const fs::path& lock : locks) {
    std::error_code ec;
    const fs::file_time_type changed = fs::last_write_time(lock, ec);
    if (ec || changed >= asked) continue;
    if (fs::remove(lock, ec) && !ec) removed.push_back(lock);
  }
  return removed;
}

}  // namespace kyt::context
