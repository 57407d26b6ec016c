/*
 * Ties a launched process to its id and start time together, so that a later kill can tell it from
 * another process given the same id.
 */
#include "kyt/self_update/candidate.h"

#include <signal.h>
#include <unistd.h>

#include "kyt-platform/process_facts.h"
#include "kyt-platform/process_signal.h"

namespace kyt::cli {

LaunchedCandidate launched_candidate(std::uint32_t pid) {
  if (pid == 0) return {};
  return LaunchedCandidate{pid, platform::process_start_ticks(pid)};
}

void end_candidate(const LaunchedCandidate& candidate) {
  if (candidate.pid == 0) return;
  const auto p = static_cast<pid_t>(candidate.pid);
  if (const auto now = platform::process_start_ticks(candidate.pid)) {
    // Another process has the id now: neither it nor a group it leads is ours.
    if (!candidate.start_ticks || *now != *candidate.start_ticks) return;
    // The negative id addresses a whole group, so it is used only while the candidate leads that
    // group.
    if (::getpgid(p) == p) (void)::kill(-p, SIGKILL);
    (void)platform::signal_process_started_at(candidate.pid, *candidate.start_ticks, SIGKILL);
    return;
  }
  // Without a recorded start time nothing ties this id to the launch.
  if (!candidate.start_ticks) return;
  (void)::kill(-p, SIGKILL);
}

}  // namespace kyt::cli
