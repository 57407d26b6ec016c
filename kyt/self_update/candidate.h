#pragma once
// The daemon `update apply --finish` launched on the new build, and its end
// when it does not come up.
#include <cstdint>
#include <optional>

namespace kyt::cli {

// The process the launch started (the leader of a process group of its
// own) and its start time (platform::process_start_ticks).
struct LaunchedCandidate {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start_ticks;
};

// The candidate as launched: its start time read now; nothing for 0.
LaunchedCandidate launched_candidate(std::uint32_t pid);

// Ends the candidate and everything in its process group with SIGKILL. Its
// id is signalled only while it is the process that started at the recorded
// time: when another process has the id now, nothing is signalled. With
// the candidate gone, what is left of its group is still ended (a group's
// id is not handed out again while any member runs).
void end_candidate(const LaunchedCandidate& candidate);

}  // namespace kyt::cli
