#pragma once
// Standard output that may be closed early by the reader (`kyt … | head`).
#include <string_view>

namespace kyt::platform {

// Ignores SIGPIPE for the whole process, so a closed reader shows up as
// EPIPE from write(2) instead of killing the process.
void ignore_sigpipe();

// Writes all of `text` to standard output (fd 1) with write(2), retrying on
// EINTR and short writes. On EPIPE the process ends quietly with exit code 0.
// Returns false on any other write error.
bool write_stdout(std::string_view text);

// Same for standard error (fd 2); EPIPE there is ignored (returns false).
bool write_stderr(std::string_view text);

}  // namespace kyt::platform
