#pragma once
// A seam for tests that end a process at a named step of a long operation
// (an update apply's swap): a process whose environment has KYT_PAUSE_AT set
// to the step's name (or to a comma-separated list that names it) stops
// itself there (SIGSTOP), so a test that waits for
// the stop (waitpid with WUNTRACED) acts on it at that step every time, not
// by timing. Without the variable nothing happens.
#include <string_view>

namespace kyt::platform {

// Stops this process when KYT_PAUSE_AT names `step`; it goes on when it is
// continued (SIGCONT).
void pause_at_step(std::string_view step);

}  // namespace kyt::platform
