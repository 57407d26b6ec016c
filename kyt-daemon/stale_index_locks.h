#pragma once
// Sweeping the lock files that an interrupted git left in the context
// store's seed repository, so the first git command after a daemon start
// does not fail on them.
#include <chrono>
#include <filesystem>
#include <vector>

namespace kyt::daemon {

// Removes <repository>/index.lock and <repository>/worktrees/<entry>/index.lock
// where the file is empty and was last modified at least `age` before `now`
// (a lock holding data, or a young one, may belong to a running git).
// Returns the removed paths in that order; a candidate that cannot be
// examined or removed is skipped. Symbolic links are not followed.
std::vector<std::filesystem::path> clear_stale_git_locks(const std::filesystem::path& repository,
                                                           std::chrono::seconds age,
                                                           std::filesystem::file_time_type now);
std::vector<std::filesystem::path> clear_stale_git_locks(const std::filesystem::path& repository,
                                                           std::chrono::seconds age);

}  // namespace kyt::daemon
