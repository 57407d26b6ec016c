#pragma once
// The brain's sweep of lock files a git killed from outside left in the
// context store (see dead_git_locks.h): every few seconds while the brain
// runs, and before each sync pull's first git step, so an agent's next
// commit or merge never waits for a person to remove one.
#include <chrono>
#include <functional>
#include <string_view>

#include "kyt-context/context_store.h"

namespace kyt::brain {

inline constexpr std::chrono::seconds kGitLockSweepPeriod{5};

// Removes the store's dead git locks, one "STALE_LOCK_SWEPT:<path> (no git
// of this data home held it)" line each to `emit`.
void sweep_dead_git_locks(const context::ContextStore& store, const std::function<void(std::string_view)>& emit);

// Starts the thread that sweeps the data home's store every
// kGitLockSweepPeriod, its lines to the daemon log.
void start_git_lock_sweeper();

}  // namespace kyt::brain
