#include "kyt-term/pty.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "kyt-platform/process_spawn.h"

namespace kyt::term {
namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

platform::PlatformResult<void> end_tree(pid_t child, std::uint32_t program) {
  return platform::end_reaped_start({child, static_cast<pid_t>(program)});
}

}  // namespace

PtyCommand& PtyCommand::env(std::string name, std::string value) {
  for (auto& [k, v] : env_) {
    if (k == name) {
      v = std::move(value);
      return *this;
    }
  }
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

// ---- surface ----------------------------------------------------------------

PtySurface::PtySurface(int pid, int child, int control_fd, std::shared_ptr<PtyWriter> writer,
                       std::unique_ptr<PtyReader> reader)
    : pid_(static_cast<std::uint32_t>(pid)),
      child_(child),
      writer_(std::move(writer)),
      control_fd_(control_fd),
      reader_(std::move(reader)) {}

PtySurface::~PtySurface() {
  control_fd_.reset();
  std::lock_guard lock(kill_mu_);
  if (!reaped_) {
    // Let go of without a wait: end the reaper's tree so that no process
    // outlives its session and no zombie stays behind.
    (void)end_tree(child_, *pid_);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
}

SurfaceResult<void> PtySurface::resize(std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(control_mu_);
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(control_fd_.get(), TIOCSWINSZ, &ws) < 0) {
    return std::unexpected(SurfaceError::io_other(errno_code(errno).message()));
  }
  return {};
}

SurfaceResult<std::unique_ptr<PtyReader>> PtySurface::take_reader() {
  std::lock_guard lock(reader_mu_);
  if (!reader_) return std::unexpected(SurfaceError::reader_taken());
  return std::move(reader_);
}

SurfaceResult<void> PtySurface::kill() {
  std::lock_guard lock(kill_mu_);
  // Once reaped the id may belong to someone else: never signal it then. Until
  // then the unreaped child holds its id reserved.
  if (!reaped_) (void)end_tree(child_, *pid_);
  return {};
}

SurfaceResult<void> PtySurface::kill_tree() {
  std::lock_guard lock(kill_mu_);
  if (reaped_) return {};
  auto killed = end_tree(child_, *pid_);
  if (!killed) return std::unexpected(SurfaceError::io(errno_code(killed.error().os_error), killed.error().message()));
  return {};
}

SurfaceResult<ChildExit> PtySurface::wait() {
  std::lock_guard lock(child_mu_);
  if (exit_) return *exit_;
  const pid_t pid = child_;
  // Wait for the exit without reaping, so that kill() can still tell the id is
  // ours; reap under the kill lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno == EINTR) continue;
    int err = errno;
    if (err == ECHILD) {  // reaped elsewhere: the id is no longer ours
      std::lock_guard kill_lock(kill_mu_);
      reaped_ = true;
    }
    return std::unexpected(SurfaceError::io(errno_code(err)));
  }
  int status = 0;
  {
    std::lock_guard kill_lock(kill_mu_);
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (r < 0) return std::unexpected(SurfaceError::io(errno_code(errno)));
  }
  ChildExit e;
  if (WIFEXITED(status)) {
    e.code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    e.code = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  }
  exit_ = e;
  return e;
}

}  // namespace kyt::term
