#include "kyt-platform/broken_pipe.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "kyt-platform/console_mode.h"

namespace kyt::platform {

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

bool write_stdout(std::string_view text) {
  auto written = write_fully(STDOUT_FILENO, text);
  if (!written && written.error().os_error == EPIPE) {
    // The reader went away: end quietly and successfully, without touching
    // any stream that may itself be closed.
    ::_exit(0);
  }
  return written.has_value();
}

bool write_stderr(std::string_view text) { return write_fully(STDERR_FILENO, text).has_value(); }

}  // namespace kyt::platform
