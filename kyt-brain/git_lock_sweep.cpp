/*
 * Removes dead git locks from a context store and reports each removed path, either once for a
 * caller or repeatedly on a detached thread.
 */
#include "kyt-brain/git_lock_sweep.h"

#include <thread>

#include <fmt/format.h>

#include "kyt-brain/pump_paths.h"
#include "kyt-context/dead_git_locks.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-platform/detached_thread.h"

namespace kyt::brain {

void sweep_dead_git_locks(const context::ContextStore& store, const std::function<void(std::string_view)>& emit) {
  for (const std::filesystem::path& removed : context::remove_dead_git_locks(store))
    emit(fmt::format("STALE_LOCK_SWEPT:{} (no git of this data home held it)", removed.string()));
}

void start_git_lock_sweeper() {
  const std::filesystem::path root = PumpPaths::of_data_home().context;
  const context::ContextStore store{context::seed_git_dir(root), root};
  // The store is captured by copy, because the loop outlives this function's locals.
  if (!platform::start_detached_thread([store] {
        for (;;) {
          sweep_dead_git_locks(store, daemon::write_stderr_line);
          // The pause follows the sweep, so rounds start five seconds plus the sweep's own time
          // apart.
          std::this_thread::sleep_for(kGitLockSweepPeriod);
        }
      }))
    daemon::write_stderr_line("STALE_LOCK_SWEEP_FAIL: cannot start the sweep thread");
}

}  // namespace kyt::brain
