// Starting a program on a new pseudo-terminal: open the pty, fork on the
// long-lived spawner thread, make the child a session leader with the pty as
// its controlling terminal, exec, and report an exec failure back through a
// close-on-exec pipe.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "kyt-platform/spawner_thread.h"
#include "kyt-term/pty.h"

extern char** environ;

namespace kyt::term {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Everything the child needs, prepared before the fork: after it only
// async-signal-safe calls are allowed.
struct ChildPlan {
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<std::string> candidates;  // paths to try with execve, in order
  std::optional<std::string> cwd;
  std::vector<char*> argv;
  std::vector<char*> envp;
  pid_t parent = 0;
};

enum ChildStep : int { kStepSetup = 1, kStepChdir = 2, kStepExec = 3 };

struct ChildFailure {
  int step;
  int err;
};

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

std::vector<std::string> exec_candidates(const std::string& program,
                                         const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return {program};
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // Only absolute folders: what runs must not depend on the daemon's
    // working folder.
    if (!dir.empty() && dir[0] == '/') out.push_back(dir + "/" + program);
    start = end + 1;
  }
  return out;
}

ChildPlan make_plan(const PtyCommand& cmd) {
  ChildPlan p;
  p.argv_text.push_back(cmd.program());
  for (const auto& a : cmd.args()) p.argv_text.push_back(a);
  p.env_text = merged_environment(cmd);
  p.candidates = exec_candidates(cmd.program(), p.env_text);
  p.cwd = cmd.working_folder();
  for (auto& s : p.argv_text) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (auto& s : p.env_text) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  p.parent = ::getpid();
  return p;
}

[[noreturn]] void child_fail(int report_fd, int step, int err) {
  ChildFailure f{step, err};
  ssize_t ignored = ::write(report_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_main(const ChildPlan& p, int slave, int report_fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != p.parent) ::_exit(127);  // the daemon is already gone

  if (::setsid() < 0) child_fail(report_fd, kStepSetup, errno);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(report_fd, kStepSetup, errno);
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(slave, fd) < 0) child_fail(report_fd, kStepSetup, errno);
  }
  if (slave > 2) ::close(slave);
  // Nothing else of the daemon's may reach the program.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (p.cwd && ::chdir(p.cwd->c_str()) < 0) child_fail(report_fd, kStepChdir, errno);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int err = ENOENT;
  for (const auto& c : p.candidates) {
    ::execve(c.c_str(), p.argv.data(), p.envp.data());
    if (errno == EACCES) {
      err = EACCES;  // keep looking, but report this over "not found"
    } else if (errno != ENOENT && errno != ENOTDIR) {
      err = errno;
      break;
    }
  }
  child_fail(report_fd, kStepExec, err);
}

struct SpawnOutcome {
  pid_t pid = -1;
  std::optional<std::string> error;  // why the program did not start
};

SpawnOutcome fork_child(const ChildPlan& plan, int slave) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return {-1, fmt::format("pipe: {}", errno_text(errno))};
  pid_t pid = ::fork();
  if (pid == 0) child_main(plan, slave, report[1]);
  int fork_err = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return {-1, fmt::format("fork: {}", errno_text(fork_err))};
  }
  ChildFailure f{};
  std::size_t got = 0;
  while (got < sizeof f) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);
  if (got == 0) return {pid, std::nullopt};  // the pipe closed on exec: started

  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof f) return {-1, "the child ended before it could start the program"};
  const std::string& program = plan.argv_text.front();
  switch (f.step) {
    case kStepChdir:
      return {-1, fmt::format("cannot enter the working folder {}: {}", *plan.cwd,
                              errno_text(f.err))};
    case kStepExec:
      return {-1, fmt::format("cannot run {}: {}", program, errno_text(f.err))};
    default:
      return {-1, fmt::format("cannot attach {} to the pty: {}", program, errno_text(f.err))};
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

void end_child(pid_t pid) {
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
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

  ChildPlan plan = make_plan(command);
  int slave = pair->slave;
  SpawnOutcome out = platform::run_on_spawner([&plan, slave] { return fork_child(plan, slave); });
  ::close(pair->slave);  // the surface keeps only the control side
  if (out.error) {
    ::close(pair->master);
    return std::unexpected(SurfaceError::spawn_child(*out.error));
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
    end_child(out.pid);
    int err = reader_fd < 0 ? reader_err : writer_err;
    return std::unexpected(SurfaceError::io_other(errno_text(err)));
  }
  auto writer = std::make_shared<PtyWriter>(writer_fd);
  auto reader = std::make_unique<PtyReader>(reader_fd);
  return std::shared_ptr<PtySurface>(
      new PtySurface(out.pid, pair->master, std::move(writer), std::move(reader)));
}

}  // namespace kyt::term
