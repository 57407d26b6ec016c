/*
 * Runs raw mode, window size and signal pipe against real kernel objects. A pseudo-terminal stands
 * in for the person's terminal: settings are changed and read on its `term` side, while its `far`
 * side shows which bytes were written. The raw-mode guard and the leave bytes are process-wide, so
 * each test must let go of its guard before the next one can enter raw mode.
 */
#include "kyt-platform/console_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kyt-platform/signal_pipe.h"
#include "kyt-platform/unique_fd.h"

namespace kyt::platform {
namespace {

// A pseudo-terminal pair: the person's side (`term`) and the far side
// (`far`) that sees what is written to the terminal.
struct PtyPair {
  UniqueFd far;
  UniqueFd term;
  PtyPair() {
    // O_NOCTTY keeps the pair from becoming the test process's controlling terminal.
    far.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(far) << std::strerror(errno);
    EXPECT_EQ(::grantpt(far.get()), 0);
    EXPECT_EQ(::unlockpt(far.get()), 0);
    term.reset(::open(::ptsname(far.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(term);
  }
  termios settings() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(term.get(), &t), 0);
    return t;
  }
  std::string read_far() const {
    std::string got;
    pollfd p{far.get(), POLLIN, 0};
    // Reading stops once nothing has arrived for 200 ms, so a check that expects no output waits
    // that long.
    while (::poll(&p, 1, 200) > 0) {
      char buf[256];
      const ssize_t n = ::read(far.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

// Compares field by field, because a whole-struct `memcmp` would also compare any padding bytes.
bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && ::cfgetispeed(&a) == ::cfgetispeed(&b) &&
         ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

TEST(RawConsole, EntersRawModeAndRestoresTheExactSettings) {
  PtyPair pty;
  // Unusual original settings, so a restore to "sane" defaults would show.
  termios original = pty.settings();
  original.c_lflag &= ~static_cast<tcflag_t>(ECHOE);
  original.c_cc[VERASE] = 0x08;
  original.c_iflag |= IXANY;
  ASSERT_EQ(::tcsetattr(pty.term.get(), TCSANOW, &original), 0);
  // Read back so that later comparisons use what the terminal reports, not what was asked for.
  original = pty.settings();

  // The second round starts from the settings the first one restored, so a faulty restore would
  // also show there.
  for (bool keep_interrupt : {false, true}) {
    {
      auto raw = RawConsole::enter(pty.term.get(), RawOptions{keep_interrupt});
      ASSERT_TRUE(raw) << raw.error().message();
      const termios now = pty.settings();
      EXPECT_EQ(now.c_lflag & (ECHO | ICANON | IEXTEN), 0u);
      EXPECT_EQ(now.c_oflag & OPOST, 0u);
      EXPECT_EQ(now.c_iflag & (ICRNL | IXON), 0u);
      EXPECT_EQ((now.c_lflag & ISIG) != 0, keep_interrupt);
      if (keep_interrupt) {
        EXPECT_EQ(now.c_cc[VINTR], original.c_cc[VINTR]);
        EXPECT_EQ(now.c_cc[VSUSP], _POSIX_VDISABLE) << "raw mode is never left stopped";
        EXPECT_EQ(now.c_cc[VQUIT], _POSIX_VDISABLE);
      }
      EXPECT_EQ(now.c_cc[VMIN], 1);

      // Refused while `raw` is held; the check after it shows that the attempt left the held
      // guard's saved settings alone.
      auto second = RawConsole::enter(pty.term.get(), {});
      EXPECT_FALSE(second) << "one guard at a time";
      EXPECT_TRUE(same_settings(raw->saved(), original));
    }
    EXPECT_TRUE(same_settings(pty.settings(), original)) << "restored when the guard goes";
  }

  auto moved_from = RawConsole::enter(pty.term.get(), {});
  ASSERT_TRUE(moved_from);
  // The moved-from guard lives on to the end of the test, but its descriptor is now -1, so its
  // destructor touches nothing.
  RawConsole held = std::move(*moved_from);
  held.restore();
  held.restore();
  EXPECT_TRUE(same_settings(pty.settings(), original));
  // This guard is a temporary: it restores the terminal and frees the slot at the end of the
  // statement.
  EXPECT_TRUE(RawConsole::enter(pty.term.get(), {})) << "a restored guard frees the slot";
}

TEST(RawConsole, NotATerminalFailsAndChangesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  // `tcgetattr` fails on a pipe before the slot is claimed, which is why the enter on a real
  // terminal below can succeed.
  EXPECT_FALSE(RawConsole::enter(r.get(), {}));
  EXPECT_FALSE(is_console(r.get()));
  EXPECT_FALSE(console_size_of(r.get()));
  PtyPair pty;
  EXPECT_TRUE(RawConsole::enter(pty.term.get(), {})) << "the failed enter left no guard behind";
}

TEST(RawConsole, SignalPathWritesLeaveBytesAndRestores) {
  PtyPair pty;
  const termios original = pty.settings();
  auto raw = RawConsole::enter(pty.term.get(), {});
  ASSERT_TRUE(raw);
  set_console_leave_bytes("\x1b[?1049l\x1b[?25h");
  // Replaces the text set just before; only these six bytes may reach the far side.
  set_console_leave_bytes("\x1b[?25h");
  restore_console_from_signal();
  EXPECT_TRUE(same_settings(pty.settings(), original));
  EXPECT_EQ(pty.read_far(), "\x1b[?25h");
  set_console_leave_bytes(std::string(300, 'x'));
  // The signal path left the slot claimed, so the guard has to be restored before the next call
  // finds nothing to do.
  raw->restore();
  restore_console_from_signal();  // no guard held: nothing written
  EXPECT_EQ(pty.read_far(), "");
  set_console_leave_bytes("");
}

TEST(ConsoleSize, ReadsTheWindowSize) {
  PtyPair pty;
  winsize ws{};
  ws.ws_col = 132;
  ws.ws_row = 43;
  ASSERT_EQ(::ioctl(pty.far.get(), TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(console_size_of(pty.term.get()), (ConsoleSize{132, 43}));
  // The row count is still 43: one zero dimension is enough to reject the size.
  ws.ws_col = 0;
  ASSERT_EQ(::ioctl(pty.far.get(), TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(console_size_of(pty.term.get()), std::nullopt) << "a zero size is no size";
}

TEST(SignalPipe, CaughtSignalsBecomeReadableAndOldHandlersReturn) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGWINCH, nullptr, &before), 0);
  {
    auto signals = SignalPipe::open({SIGWINCH, SIGUSR2});
    ASSERT_TRUE(signals) << signals.error().message();
    EXPECT_FALSE(SignalPipe::open({SIGUSR2})) << "a signal has one pipe at a time";
    pollfd p{signals->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    // `raise` returns only after the handler has run, so both signals are caught before the poll.
    ASSERT_EQ(::raise(SIGWINCH), 0);
    ASSERT_EQ(::raise(SIGUSR2), 0);
    EXPECT_EQ(::poll(&p, 1, 1000), 1);
    EXPECT_EQ(signals->drain(), (std::vector<int>{SIGWINCH, SIGUSR2}));
    EXPECT_TRUE(signals->drain().empty());

    // Signals raised after the move must reach the new owner.
    SignalPipe moved = std::move(*signals);
    ASSERT_EQ(::raise(SIGUSR2), 0);
    EXPECT_EQ(moved.drain(), std::vector<int>{SIGUSR2});
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGWINCH, nullptr, &after), 0);
  // The pipe went out of scope with the block above, so the handler found before it was opened
  // must be back.
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_TRUE(SignalPipe::open({SIGUSR2})) << "the slot is free again";
}

}  // namespace
}  // namespace kyt::platform
