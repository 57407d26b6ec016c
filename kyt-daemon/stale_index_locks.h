#pragma once
// Sweeping the lock files that an interrupted git left in the context
// store's seed repository, so the first git command after a daemon start
// does not fail on them.
#include <chrono>
#include <filesystem>
#include <vector>

namespace kyt::daemon {

// <folder>/.seed.git, the context store's seed repository.
std::filesystem::path seed_git_dir(const std::filesystem::path& folder);

// Removes <repository>/index.lock and <repository>/worktrees/<entry>/index.lock
// where the file was last modified at least `age` before `now`. Returns the
// removed paths; a candidate that cannot be examined or removed is skipped.
// Symbolic links among the worktree entries are not followed.
std::vector<std::filesystem::path> sweep_stale_index_locks(const std::filesystem::path& repository,
                                                           std::chrono::seconds age,
                                                           std::filesystem::file_time_type now);
std::vector<std::filesystem::path> sweep_stale_index_locks(const std::filesystem::path& repository,
                                                           std::chrono::seconds age);

}  // namespace kyt::daemon
