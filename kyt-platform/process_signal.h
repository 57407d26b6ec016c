#pragma once
// Signalling one process known by its id and start time.
#include <cstdint>

#include "kyt-platform/platform_error.h"
#include "kyt-platform/process_facts.h"

namespace kyt::platform {

// Sends `sig` to `pid` only while it is the process that started at
// `start_ticks` (process_start_ticks), through a pidfd that pins it while
// its start time is checked: so a reused id is never signalled. An error
// naming the process and the refusal (ESRCH: no such process, or another
// process now has the id).
PlatformResult<void> signal_process_started_at(Pid pid, std::uint64_t start_ticks, int sig);

}  // namespace kyt::platform
