#pragma once
// Daemon event and outcome lines on standard error: each line is written
// with one write(2), so lines of concurrent threads and processes never mix.
#include <string_view>

namespace kyt::daemon {

// Writes `line` and a line feed to file descriptor 2 in one write; a
// failure is ignored (a detached process may have nowhere to write).
void write_stderr_line(std::string_view line);

}  // namespace kyt::daemon
