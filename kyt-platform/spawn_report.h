#pragma once
// The report pipe of a start (process_spawn.h): what a child being made
// writes back to spawn_program, and the exec of a program's candidates.
// Shared by the child spawn_program makes and the program reaper
// (program_reaper.h), which is this executable run again and so writes the
// same records. Async-signal-safe calls only.
#include <span>

#include "kyt-platform/process_spawn.h"

namespace kyt::platform::spawn_report {

// One record: the pid of the program ('P', from a detached start's middle
// process or from a reaper) or a failed step and its errno ('E'). A pipe
// that ends without an 'E' means the program runs (its copy is close-on-exec).
struct Report {
  char kind;
  int step;
  int value;
};

// The descriptor a reaper is given its report pipe on.
inline constexpr int kReaperReportFd = 3;

void send(int fd, char kind, SpawnStep step, int value);

// Reports the failed step and ends the process with 127.
[[noreturn]] void fail(int fd, SpawnStep step, int err);

// Runs execve on each candidate in turn; returns (only when none ran) the
// errno to report: EACCES after a denial, else the last error.
int exec_each(std::span<const char* const> candidates, char* const* argv, char* const* env);

}  // namespace kyt::platform::spawn_report
