#pragma once
// A person's terminal: raw mode and its exact restore, the window size, and
// whole writes to it.
//
// Raw mode is held by a guard that saved the terminal's settings exactly as
// they were; it puts them back when asked, when destroyed, and from a signal
// handler through `restore_console_from_signal` (async-signal-safe), so a
// fatal signal never leaves the shell without echo.
//
//   auto raw = RawConsole::enter(STDIN_FILENO, {});
//   ... read keys ...
//   raw->restore();   // or let it go out of scope
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <termios.h>

#include "kyt-platform/platform_error.h"

namespace kyt::platform {

struct ConsoleSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const ConsoleSize&) const = default;
};

// The window size of the terminal on `fd`; nullopt when `fd` is not a
// terminal or reports a zero size.
std::optional<ConsoleSize> console_size_of(int fd);

// The size of the terminal on standard output, else on standard input.
std::optional<ConsoleSize> console_size();

// True when `fd` is a terminal.
bool is_console(int fd);

struct RawOptions {
  // Keep Ctrl-C as the interrupt key (SIGINT) instead of a byte; the quit
  // and suspend keys stay off, so raw mode is never left stopped or dumped.
  bool keep_interrupt = false;
};

class RawConsole {
 public:
  // Saves the settings of the terminal on `fd` and switches it to raw mode
  // (no echo, no line editing, no output processing, 8-bit bytes, a read
  // returns after one byte). Fails when `fd` is not a terminal or refuses
  // the change; nothing is changed then. One guard at a time per process:
  // a second enter while one is held fails InvalidInput.
  static PlatformResult<RawConsole> enter(int fd, RawOptions options);

  RawConsole(RawConsole&& other) noexcept;
  RawConsole& operator=(RawConsole&& other) noexcept;
  RawConsole(const RawConsole&) = delete;
  RawConsole& operator=(const RawConsole&) = delete;
  // Restores (see restore).
  ~RawConsole();

  // Puts the saved settings back, once; later calls do nothing. Pending
  // input typed in raw mode is kept.
  void restore();
  // The settings saved at enter.
  const termios& saved() const { return saved_; }

 private:
  RawConsole() = default;
  int fd_ = -1;
  termios saved_{};
};

// Bytes written to the terminal by `restore_console_from_signal` before the
// settings go back (for example: leave the alternate screen, show the
// cursor, mouse reports off). At most 255 bytes are kept; longer text is cut.
// Async-signal-safe readers see either the old or the new text.
void set_console_leave_bytes(std::string_view bytes);

// From a signal handler (async-signal-safe): writes the leave bytes and puts
// back the settings of the raw-mode guard that is held, if any. Does nothing
// when no guard is held.
void restore_console_from_signal();

// Restores the terminal (restore_console_from_signal) when the process dies
// of SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT, then dies of it as before.
// Installed once per process; later calls do nothing.
void restore_console_on_fatal_signals();

// Writes all of `bytes` to `fd`, retrying on EINTR and short writes. The
// error of the failed write.
PlatformResult<void> write_fully(int fd, std::span<const std::uint8_t> bytes);
PlatformResult<void> write_fully(int fd, std::string_view text);

}  // namespace kyt::platform
