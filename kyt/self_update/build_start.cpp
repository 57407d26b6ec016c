/*
 * Runs the given bytes once as a program, under a time limit, and turns the first thing that goes
 * wrong into a short text. The write, the spawn, the wait and the exit status are checked in that
 * order, and no text means that none of them failed. A scope guard removes the copy once it has
 * been written in full; a failed write removes its own partial file.
 */
#include "kyt/self_update/build_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kyt-platform/child_process.h"
#include "kyt-platform/unique_fd.h"
#include "kyt-runtime/bounded_run.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

// Writes `bytes` to a new file beside `exe` that only its owner may read and
// run; its path, or the error's text.
std::expected<fs::path, std::string> write_private_copy(const fs::path& exe, std::string_view bytes) {
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  const fs::path path = exe.parent_path() / fmt::format("{}.tmp.{}-{}", exe.filename().string(), ::getpid(), stamp);
  // O_EXCL makes the open fail when the name already exists, so bytes never go into a file another
  // process made.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  // One write may take only part: if 4 of 10 bytes go, the next starts at offset 4 with 6 left.
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error text is taken before unlink, which may overwrite errno.
      const std::string why = n == 0 ? "no byte written" : std::strerror(errno);
      ::unlink(path.c_str());
      return std::unexpected(why);
    }
    at += static_cast<std::size_t>(n);
  }
  return path;
}

}  // namespace

std::optional<std::string> build_start_failure(const fs::path& exe, std::string_view bytes,
                                               std::chrono::milliseconds bound) {
  const auto copy = write_private_copy(exe, bytes);
  if (!copy) return "could not be written: " + copy.error();
  struct Remove {
    fs::path path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{*copy};
  platform::SpawnSpec launch;
  launch.program = copy->string();
  launch.args = {"--version"};
  launch.pipe_output = true;
  auto child = platform::ChildProcess::spawn(launch);
  if (!child) return fmt::format("could not be started: {}", std::strerror(child.error().err));
  const auto ran = runtime::wait_bounded(*child, bound, launch.program + " --version");
  if (!ran) {
    if (ran.error().kind == runtime::LaunchError::Kind::timeout)
      return fmt::format("did not end within {}", runtime::duration_text(bound));
    return "could not be waited for: " + ran.error().to_string();
  }
  if (!ran->exit_code) return "was ended by a signal";
  if (*ran->exit_code != 0) return fmt::format("exited with status {}", *ran->exit_code);
  return std::nullopt;
}

}  // namespace kyt::cli
