/*
 * Switches a terminal to raw mode and puts it back, either through a guard object or from a signal
 * handler. `enter` copies the settings twice: into the guard for the normal restore, and into
 * globals that a handler can read without touching the guard. `g_raw_fd` ties the two paths
 * together: -1 means no guard is held, and a handler acts on the globals only when it finds a
 * descriptor there. The leave bytes are handed to the handler the same way, through one atomic
 * word.
 */
#include "kyt-platform/console_mode.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kyt::platform {

namespace {

// The guard that is held, for the signal path: the descriptor is published
// only after the saved settings are complete.
std::atomic<int> g_raw_fd{-1};
termios g_raw_saved{};

// The leave bytes: two buffers, the published one named by the low bit of
// `g_leave_state` and its length by the bits above.
constexpr std::size_t kLeaveCap = 255;
char g_leave[2][kLeaveCap];
// Six bytes in buffer 1 give 6 << 1 | 1 = 13; a single load therefore yields a buffer and the
// length that belongs to it.
std::atomic<std::uint32_t> g_leave_state{0};

// Runs inside signal handlers, so it uses nothing but `write` and drops errors: there is nobody to
// report them to.
void write_quietly(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Puts the terminal back, then lets the signal end the process as it would
// have (the handler was reset to the default on entry).
void on_fatal_signal(int sig) {
  restore_console_from_signal();
  ::raise(sig);
}

}  // namespace

std::optional<ConsoleSize> console_size_of(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return ConsoleSize{ws.ws_col, ws.ws_row};
}

std::optional<ConsoleSize> console_size() {
  if (auto size = console_size_of(STDOUT_FILENO)) return size;
  return console_size_of(STDIN_FILENO);
}

bool is_console(int fd) { return ::isatty(fd) == 1; }

PlatformResult<RawConsole> RawConsole::enter(int fd, RawOptions options) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::unexpected(PlatformError::last_os_error("read terminal settings"));
  termios raw = saved;
  ::cfmakeraw(&raw);
  // `cfmakeraw` cleared ISIG, which governs the interrupt, quit and suspend keys together. Setting
  // it again revives all three, so the other two have to be disabled one by one.
  if (options.keep_interrupt) {
    raw.c_lflag |= ISIG;
    raw.c_cc[VQUIT] = _POSIX_VDISABLE;
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  }
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  int expected = -1;
  // Checked before `g_raw_saved` is written: a refused second enter must not replace the settings
  // that the held guard's signal path would put back.
  if (g_raw_fd.load() != -1) {
    return std::unexpected(PlatformError::make(PlatformErrc::InvalidInput, "the terminal is already in raw mode"));
  }
  g_raw_saved = saved;
  if (!g_raw_fd.compare_exchange_strong(expected, fd)) {
    return std::unexpected(PlatformError::make(PlatformErrc::InvalidInput, "the terminal is already in raw mode"));
  }
  // The slot is already claimed here, so a signal that lands right after the switch finds what it
  // needs to undo it. On failure the slot is released, or every later enter would be refused.
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    const int err = errno;
    g_raw_fd.store(-1);
    return std::unexpected(PlatformError::from_errno(err, "set terminal raw mode"));
  }
  RawConsole guard;
  guard.fd_ = fd;
  guard.saved_ = saved;
  return guard;
}

RawConsole::RawConsole(RawConsole&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_) {}

RawConsole& RawConsole::operator=(RawConsole&& other) noexcept {
  // Without this test, assigning a guard to itself would end raw mode.
  if (this != &other) {
    restore();
    fd_ = std::exchange(other.fd_, -1);
    saved_ = other.saved_;
  }
  return *this;
}

RawConsole::~RawConsole() { restore(); }

void RawConsole::restore() {
  if (fd_ < 0) return;
  ::tcsetattr(fd_, TCSANOW, &saved_);
  // A failed exchange overwrites its expected value, so it works on a copy of `fd_`.
  int held = fd_;
  g_raw_fd.compare_exchange_strong(held, -1);
  fd_ = -1;
}

void set_console_leave_bytes(std::string_view bytes) {
  const std::size_t size = std::min(bytes.size(), kLeaveCap);
  // Fills the buffer that is not published, so a handler interrupting the copy still reads the old
  // text whole.
  const std::uint32_t next = (g_leave_state.load() & 1U) ^ 1U;
  std::memcpy(g_leave[next], bytes.data(), size);
  g_leave_state.store(static_cast<std::uint32_t>(size << 1) | next);
}

void restore_console_from_signal() {
  const int fd = g_raw_fd.load();
  if (fd < 0) return;
  const std::uint32_t state = g_leave_state.load();
  write_quietly(fd, g_leave[state & 1U], state >> 1);
  ::tcsetattr(fd, TCSANOW, &g_raw_saved);
}

void restore_console_on_fatal_signals() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // SA_NODEFER lets the `raise` in the handler take effect at once instead of staying blocked
    // until the handler returns.
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(sig, &action, nullptr);
  }
}

PlatformResult<void> write_fully(int fd, std::span<const std::uint8_t> bytes) {
  const auto* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PlatformError::last_os_error());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

PlatformResult<void> write_fully(int fd, std::string_view text) {
  return write_fully(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace kyt::platform
