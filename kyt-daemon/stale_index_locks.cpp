/*
 * Collects the places where git keeps an index lock, the repository itself and its worktree
 * entries, then deletes those that pass every test for being stale. A doubt at any test keeps the
 * lock.
 */
#include "kyt-daemon/stale_index_locks.h"

#include <system_error>

namespace kyt::daemon {

namespace fs = std::filesystem;

namespace {

bool remove_if_stale(const fs::path& lock, std::chrono::seconds age, fs::file_time_type now) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(lock, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  // A lock holding data may belong to a git that is still writing.
  const std::uintmax_t size = fs::file_size(lock, ec);
  if (ec || size != 0) return false;
  const fs::file_time_type modified = fs::last_write_time(lock, ec);
  // With an age of 60 s, a lock modified 59 s ago stays and one of 60 s goes; a time in the future
  // gives a negative difference and stays.
  if (ec || now - modified < age) return false;
  // False also when the lock vanished meanwhile, so just the locks deleted here are reported.
  return fs::remove(lock, ec) && !ec;
}

}  // namespace

std::vector<fs::path> clear_stale_git_locks(const fs::path& repository, std::chrono::seconds age,
                                              fs::file_time_type now) {
  std::vector<fs::path> removed;
  std::vector<fs::path> candidates{repository / "index.lock"};
  std::error_code ec;
  const fs::path worktrees = repository / "worktrees";
  if (fs::is_directory(fs::symlink_status(worktrees, ec))) {
    for (fs::directory_iterator it(worktrees, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // Has its own error code, because an error in `ec` would end the loop over the remaining
      // entries.
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) candidates.push_back(it->path() / "index.lock");
    }
  }
  for (const fs::path& lock : candidates) {
    if (remove_if_stale(lock, age, now)) removed.push_back(lock);
  }
  return removed;
}

std::vector<fs::path> clear_stale_git_locks(const fs::path& repository, std::chrono::seconds age) {
  return clear_stale_git_locks(repository, age, fs::file_time_type::clock::now());
}

}  // namespace kyt::daemon
