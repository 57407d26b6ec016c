#pragma once
// The program reaper: the executable run again (by spawn_below_reaper,
// process_spawn.h) between its process and a program it hosts. It is a
// child subreaper that starts the program as its child, reports the
// program's pid, waits for every orphan of the program's tree as it ends,
// and ends the way the program ended. It is kyt's own: not a command, not
// listed anywhere.
#include <string_view>

namespace kyt::platform {

// The first argument that runs the executable as a reaper:
//   kyt __program-reaper <setup> <host> <n> <candidate 1..n> <argv0> <arg>...
// with <setup> one of inherit, group, session, terminal (a session with its
// standard input as controlling terminal), <host> the process id of the
// process starting it (its parent; a reaper whose parent is another by the
// time it looks starts nothing), and the report pipe on descriptor 3.
inline constexpr std::string_view kReaperMode = "__program-reaper";

// Called first in main, before anything is set up: when the arguments ask
// for the reaper it runs (and never returns; arguments it cannot read end
// it with a message and exit code 2); otherwise it notes that this
// executable serves the mode.
void serve_reaper_mode(int argc, char** argv);

// Whether serve_reaper_mode was called in this process.
bool reaper_mode_served();

}  // namespace kyt::platform
