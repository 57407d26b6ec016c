/*
 * Runs a command as a child process under a time limit while serving its pipes from a single
 * thread. run_template_in turns the template into words, spawns the child and passes it to
 * wait_bounded, which alternates a status query with a round of service_pipes until the child ends
 * or the bound is up. Each round moves only what the pipes allow at once, so a slow reader or
 * writer does not stall the loop.
 */
#include "kyt-runtime/bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "kyt-platform/platform_error.h"

namespace kyt::runtime {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Writes as much of `data` as the pipe takes now without raising SIGPIPE in
// this thread; returns the bytes written, or -1 when the reader is gone or
// the write failed.
ssize_t write_some(int fd, std::string_view data) {
  // A write to a pipe without a reader raises SIGPIPE, which by default ends the process; blocked
  // here, it stays pending until it is taken below.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  // Kept because the signal calls that follow may change errno.
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    // Take the SIGPIPE we caused before unblocking it.
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // A full pipe is no failure: 0 leaves the input pending for a later round.
  if (n < 0 && saved == EAGAIN) return 0;
  return n;
}

// Reads what is available from `fd` into `sink` (up to the cap); returns
// false at end of stream or on a read error.
bool read_some(int fd, std::string& sink) {
  char buf[16384];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return true;
  if (n <= 0) return false;
  // With 10 bytes of room left, a read of 16384 keeps 10 and drops the rest; with none left the
  // result is still true, so the stream goes on being emptied.
  const std::size_t room = kMaxCapturedBytes > sink.size() ? kMaxCapturedBytes - sink.size() : 0;
  sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
  return true;
}

void set_nonblocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// One round of pipe service: waits up to `wait` for any pipe to be ready,
// then writes input and reads output.
void service_pipes(platform::ChildProcess& child, std::string_view& pending, BoundedOutput& out, std::chrono::milliseconds wait) {
  pollfd fds[3];
  nfds_t n = 0;
  const auto add = [&](int fd, short events) {
    if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
  };
  add(child.stdout_fd(), POLLIN);
  add(child.stderr_fd(), POLLIN);
  add(child.stdin_fd(), POLLOUT);
  if (n == 0) {
    if (wait.count() > 0) ::usleep(static_cast<useconds_t>(wait.count() * 1000));
    return;
  }
  if (::poll(fds, n, static_cast<int>(wait.count())) <= 0) return;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    const int fd = fds[i].fd;
    // A hang-up without POLLIN comes here too: the read returns what is left or finds the end, and
    // the end closes the pipe.
    if (fd == child.stdout_fd()) {
      if (!read_some(fd, out.out)) child.close_stdout();
    } else if (fd == child.stderr_fd()) {
      if (!read_some(fd, out.err)) child.close_stderr();
    } else if (fd == child.stdin_fd()) {
      const ssize_t w = (fds[i].revents & POLLOUT) != 0 ? write_some(fd, pending) : -1;
      if (w < 0) {
        pending = {};
      } else {
        pending.remove_prefix(static_cast<std::size_t>(w));
      }
      // Closing tells the child that its input is complete; it also happens when the child has
      // stopped reading, which does not fail the run.
      if (pending.empty()) child.close_stdin();
    }
  }
}

// Rounded up so that 0.4 ms left gives a wait of 1 ms instead of a busy loop of zero waits;
// clamped at 0 because poll takes a negative time as no limit.
std::chrono::milliseconds until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

}  // namespace

std::expected<BoundedOutput, LaunchError> wait_bounded(platform::ChildProcess& child, std::chrono::nanoseconds bound,
                                                       const std::string& command,
                                                       const std::optional<std::string>& input) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::ceil<Clock::duration>(bound);
  BoundedOutput out;
  std::string_view pending = input ? std::string_view(*input) : std::string_view();
  // A blocking write of a large input would wait for the child to read it, while the child may
  // itself be stuck on a full output pipe.
  set_nonblocking(child.stdout_fd());
  set_nonblocking(child.stderr_fd());
  set_nonblocking(child.stdin_fd());
  if (pending.empty()) child.close_stdin();

  while (true) {
    // Asked before the time check, so a child that has ended by then yields its output even when
    // the bound has just passed.
    auto status = child.try_wait();
    if (!status) {
      child.close_stdin();
      return std::unexpected(LaunchError::spawn_failed(platform::os_error_text(status.error())));
    }
    if (*status) {
      out.exit_code = (*status)->code;
      child.close_stdin();
      // Drain to end of stream; a grandchild that keeps the pipes open is not
      // waited for past the bound.
      while (child.stdout_fd() >= 0 || child.stderr_fd() >= 0) {
        const auto left = until(deadline);
        service_pipes(child, pending, out, std::min(left, kPollInterval));
        if (left.count() == 0) {
          // One last non-blocking sweep, then stop.
          service_pipes(child, pending, out, std::chrono::milliseconds(0));
          break;
        }
      }
      child.close_stdout();
      child.close_stderr();
      return out;
    }
    if (Clock::now() - start >= bound) {
      // The wait after the kill reaps the child; output captured so far is discarded.
      child.kill_group();
      (void)child.wait();
      return std::unexpected(LaunchError::timed_out(command, bound));
    }
    service_pipes(child, pending, out, std::min(until(deadline), kPollInterval));
  }
}

std::expected<BoundedOutput, LaunchError> run_template_in(std::string_view tmpl, const SubstitutionMap& keys,
                                                          std::chrono::nanoseconds bound,
                                                          const std::optional<std::string>& input,
                                                          const std::optional<std::filesystem::path>& base) {
  auto words = expand_command_template(tmpl, keys);
  if (!words) return std::unexpected(std::move(words.error()));
  if (words->empty()) return std::unexpected(LaunchError::empty());
  std::string command;
  // Serves the time-out text only: joined with spaces it loses the quoting, while the child gets
  // the separate words.
  for (const std::string& w : *words) {
    if (!command.empty()) command += ' ';
    command += w;
  }
  platform::SpawnSpec launch;
  launch.program = base ? resolve_program((*words)[0], *base) : (*words)[0];
  launch.args.assign(words->begin() + 1, words->end());
  launch.pipe_stdin = input.has_value();
  launch.pipe_output = true;
  auto child = platform::ChildProcess::spawn(launch);
  if (!child) return std::unexpected(LaunchError::spawn_failed(platform::os_error_text(child.error().err)));
  return wait_bounded(*child, bound, command, input);
}

std::expected<BoundedOutput, LaunchError> run_template(std::string_view tmpl, const SubstitutionMap& keys,
                                                       std::chrono::nanoseconds bound,
                                                       const std::optional<std::string>& input) {
  return run_template_in(tmpl, keys, bound, input, std::nullopt);
}

}  // namespace kyt::runtime
