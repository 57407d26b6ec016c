/*
 * Turns signals into bytes on a pipe. open() claims a slot for each signal in a process-wide table
 * and installs on_signal, which finds the write end there; drain() reads the bytes back. Slots and
 * saved handlers last until release_all(), reached from the destructor, move assignment or a
 * failed open().
 */
#include "kyt-platform/signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace kyt::platform {

namespace {

constexpr int kMaxSignal = 64;

// The write end serving each signal plus one; 0 when none (so the array
// needs no initialiser).
std::atomic<int> g_write_fd[kMaxSignal];

void on_signal(int sig) {
  // write() may change errno, and the interrupted code may be about to read it.
  const int saved_errno = errno;
  if (sig > 0 && sig < kMaxSignal) {
    const int fd = g_write_fd[sig].load() - 1;
    if (fd >= 0) {
      const auto byte = static_cast<unsigned char>(sig);
      // A full pipe already says the signal came: the byte may be lost.
      [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
  }
  errno = saved_errno;
}

}  // namespace

PlatformResult<SignalPipe> SignalPipe::open(std::initializer_list<int> signals) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(PlatformError::last_os_error("signal pipe"));
  SignalPipe pipe;
  pipe.read_.reset(fds[0]);
  pipe.write_.reset(fds[1]);
  for (int sig : signals) {
    if (sig <= 0 || sig >= kMaxSignal) {
      pipe.release_all();
      return std::unexpected(PlatformError::make(PlatformErrc::InvalidInput, "signal number out of range"));
    }
    int none = 0;
    // Claimed before the handler goes in, so the first signal already finds its descriptor: write
    // end 5 is stored as 6. A signal listed twice in one call fails here too.
    if (!g_write_fd[sig].compare_exchange_strong(none, fds[1] + 1)) {
      pipe.release_all();
      return std::unexpected(PlatformError::make(PlatformErrc::InvalidInput, "signal already caught"));
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    if (::sigaction(sig, &action, &previous) != 0) {
      const int err = errno;
      // This signal is not in signals_ yet, so release_all() would leave its slot claimed.
      g_write_fd[sig].store(0);
      pipe.release_all();
      return std::unexpected(PlatformError::from_errno(err, "install signal handler"));
    }
    pipe.signals_.push_back(sig);
    pipe.previous_.push_back(previous);
  }
  return pipe;
}

// Emptying the other's lists keeps its destructor from undoing handlers this object now holds.
SignalPipe::SignalPipe(SignalPipe&& other) noexcept
    : read_(std::move(other.read_)),
      write_(std::move(other.write_)),
      signals_(std::exchange(other.signals_, {})),
      previous_(std::exchange(other.previous_, {})) {}

SignalPipe& SignalPipe::operator=(SignalPipe&& other) noexcept {
  if (this != &other) {
    release_all();
    read_ = std::move(other.read_);
    write_ = std::move(other.write_);
    signals_ = std::exchange(other.signals_, {});
    previous_ = std::exchange(other.previous_, {});
  }
  return *this;
}

SignalPipe::~SignalPipe() { release_all(); }

void SignalPipe::release_all() {
  // Each old handler goes back before its slot is cleared and the pipe closed.
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    ::sigaction(signals_[i], &previous_[i], nullptr);
    g_write_fd[signals_[i]].store(0);
  }
  signals_.clear();
  previous_.clear();
  read_.reset();
  write_.reset();
}

std::vector<int> SignalPipe::drain() {
  std::vector<int> seen;
  unsigned char buffer[64];
  for (;;) {
    const ssize_t n = ::read(read_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // An empty non-blocking pipe gives -1 with EAGAIN, which ends the loop.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) seen.push_back(buffer[i]);
  }
  return seen;
}

}  // namespace kyt::platform
