#include "kyt-platform/broken_pipe.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace kyt::platform {

namespace {

// Writes everything to `fd`; returns 0 on success or the errno of the
// failed write.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

bool write_stdout(std::string_view text) {
  int err = write_all(STDOUT_FILENO, text);
  if (err == EPIPE) {
    // The reader went away: end quietly and successfully, without touching
    // any stream that may itself be closed.
    ::_exit(0);
  }
  return err == 0;
}

bool write_stderr(std::string_view text) {
  return write_all(STDERR_FILENO, text) == 0;
}

}  // namespace kyt::platform
