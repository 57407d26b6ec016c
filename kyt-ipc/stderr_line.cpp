/*
 * Joins text and line feed in one buffer so a single write can carry both; the loop resumes after
 * a signal or a short write.
 */
#include "kyt-ipc/stderr_line.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kyt::daemon {

void write_stderr_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kyt::daemon
