// Starting a program on a new pseudo-terminal: open the pty, then start the
// program on the long-lived spawner thread as a session leader with the pty
// as its controlling terminal.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kyt-platform/process_spawn.h"
#include "kyt-platform/spawner_thread.h"
#include "kyt-term/pty.h"

extern char** environ;

namespace kyt::term {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::vector<std::string> merged_environment(const PtyCommand& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : cmd.env_entries()) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& s) { return s.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  // Programs pick their output sequences from TERM; a daemon started away from
  // any terminal may have none.
  bool has_term = std::any_of(env.begin(), env.end(),
                              [](const std::string& s) { return s.starts_with("TERM="); });
  if (!has_term) env.emplace_back("TERM=xterm-256color");
  return env;
}

// The program on the pty: a session of its own with the pty as its
// controlling terminal and all three streams, killed with the daemon. It
// runs below a reaper, whose tree holds all the program started (ending it
// ends them all) and which waits for each orphan as it ends.
platform::SpawnPlan make_plan(const PtyCommand& cmd, int slave) {
  platform::SpawnPlan p;
  p.argv.push_back(cmd.program());
  for (const auto& a : cmd.args()) p.argv.push_back(a);
  p.env = merged_environment(cmd);
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : *p.env) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  // Only absolute folders: what runs must not depend on the daemon's
  // working folder.
  p.candidates = platform::exec_candidates(cmd.program(), path, true);
  p.cwd = cmd.working_folder();
  p.in = p.out = p.err = platform::ChildStream::from(slave);
  p.group = platform::ChildGroup::NewSession;
  p.controlling_terminal = true;
  p.die_with_parent = true;
  return p;
}

// Why the program did not start, as the pty host reports it.
std::string start_error(const platform::SpawnPlan& plan, const platform::SpawnFailure& f) {
  const std::string& program = plan.argv.front();
  switch (f.step) {
    case platform::SpawnStep::Pipe:
      return fmt::format("pipe: {}", errno_text(f.err));
    case platform::SpawnStep::Fork:
      return fmt::format("fork: {}", errno_text(f.err));
    case platform::SpawnStep::Lost:
      return "the child ended before it could start the program";
    case platform::SpawnStep::Folder:
      return fmt::format("cannot enter the working folder {}: {}", plan.cwd->string(), errno_text(f.err));
    case platform::SpawnStep::Exec:
      return fmt::format("cannot run {}: {}", program, errno_text(f.err));
    case platform::SpawnStep::Reaper:
      return fmt::format("cannot start the reaper of {}: {}", program, errno_text(f.err));
    default:
      return fmt::format("cannot attach {} to the pty: {}", program, errno_text(f.err));
  }
}

struct PtyPair {
  int master = -1;
  int slave = -1;
};

std::expected<PtyPair, std::string> open_pty_pair(TerminalSize size) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::unexpected(fmt::format("posix_openpt: {}", errno_text(errno)));
  auto fail = [master](const char* what) {
    int err = errno;
    ::close(master);
    return std::unexpected(fmt::format("{}: {}", what, errno_text(err)));
  };
  if (::grantpt(master) < 0) return fail("grantpt");
  if (::unlockpt(master) < 0) return fail("unlockpt");
  int slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) return fail("ptsname");
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return fail("open pty slave");
  }
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  if (::ioctl(master, TIOCSWINSZ, &ws) < 0) {
    ::close(slave);
    return fail("set the pty size");
  }
  // Line editing in the terminal driver works on characters, not bytes.
  termios t{};
  if (::tcgetattr(slave, &t) == 0) {
    t.c_iflag |= IUTF8;
    ::tcsetattr(slave, TCSANOW, &t);
  }
  return PtyPair{master, slave};
}

// Ends all below our child (the reaper, which then ends) and waits for it.
void end_child(const platform::ReapedStart& started) {
  (void)platform::end_reaped_start(started);
  while (::waitpid(started.reaper, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

SurfaceResult<std::shared_ptr<PtySurface>> spawn_under_pty(const PtyCommand& command,
                                                          TerminalSize size) {
  auto pair = open_pty_pair(size);
  if (!pair) return std::unexpected(SurfaceError::open_pty(pair.error()));
  if (command.wants_raw_input()) {
    termios t{};
    if (::tcgetattr(pair->slave, &t) == 0) {
      // Echoed line ends stay line ends rather than "^J".
      t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG | ECHOCTL);
      t.c_iflag &= ~static_cast<tcflag_t>(IXON);
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      ::tcsetattr(pair->slave, TCSANOW, &t);
    }
  }

  const platform::SpawnPlan plan = make_plan(command, pair->slave);
  auto out = platform::run_on_spawner([&plan] { return platform::spawn_below_reaper(plan); });
  ::close(pair->slave);  // the surface keeps only the control side
  if (!out) {
    ::close(pair->master);
    return std::unexpected(SurfaceError::spawn_child(start_error(plan, out.error())));
  }

  // Every wait on the control side is a poll(), which a hang-up ends; a
  // blocked write could otherwise outlive the program.
  ::fcntl(pair->master, F_SETFL, ::fcntl(pair->master, F_GETFL) | O_NONBLOCK);
  int reader_fd = ::fcntl(pair->master, F_DUPFD_CLOEXEC, 0);
  int reader_err = errno;
  int writer_fd = reader_fd < 0 ? -1 : ::fcntl(pair->master, F_DUPFD_CLOEXEC, 0);
  int writer_err = errno;
  if (reader_fd < 0 || writer_fd < 0) {
    if (reader_fd >= 0) ::close(reader_fd);
    ::close(pair->master);
    end_child(*out);
    int err = reader_fd < 0 ? reader_err : writer_err;
    return std::unexpected(SurfaceError::io_other(errno_text(err)));
  }
  auto writer = std::make_shared<PtyWriter>(writer_fd);
  auto reader = std::make_unique<PtyReader>(reader_fd);
  return std::shared_ptr<PtySurface>(
      new PtySurface(out->program, out->reaper, pair->master, std::move(writer), std::move(reader)));
}

}  // namespace kyt::term
