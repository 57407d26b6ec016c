/*
 * Starts a program by fork and exec, feeds its input, collects its two output streams and turns
 * its end into a ProcessResult. run_process first checks any command that may start kyt against
 * kyt_env_risk, then forks. The child prepares itself in exec_child and reports a failed start
 * through a pipe, while the parent drives the rest from one poll loop until the child is reaped or
 * the deadline passes. run_kyt builds its environment from clean_env and apply_env and goes
 * through the same path, so the check covers it too.
 */
#include "test-support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace kyt::testing {

namespace {

using Clock = std::chrono::steady_clock;

// An end of -1 is not open, which close_fd, read_available and the poll set all skip. O_CLOEXEC
// keeps these descriptors out of the started program; the copies dup2 makes on 0, 1 and 2 lack the
// flag and survive the exec.
struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
};

// Sets the caller's variable to -1, so closing twice is harmless and cannot hit a descriptor
// number that has been reused since.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Appends what `fd` has to offer now to `sink`; closes `fd` at end of file
// or on an error other than "try again".
void read_available(int& fd, std::string& sink) {
  char buf[16384];
  while (fd >= 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Reached on end of file or a real error; the -1 it leaves ends this loop and takes the stream
    // out of later polls.
    close_fd(fd);
  }
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Sets one of the two fields and leaves the other at its default, so a signalled child keeps
// exit_code -1.
void record_status(ProcessResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.term_signal = WTERMSIG(status);
  }
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(char* const* argv, char* const* envp, const char* cwd, int in_fd, int out_fd,
                             int err_fd, int report_fd) {
  ::setpgid(0, 0);
  // Ignored signals stay ignored across exec; give the program defaults.
  for (int sig = 1; sig < NSIG; ++sig) {
    // Signals with a handler return to the default at exec by themselves, so just the ignored ones
    // need changing here.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  // The mask survives fork and exec, and run_process has blocked SIGPIPE by now; without this
  // reset the program would start with it blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (in_fd < 0) in_fd = ::open("/dev/null", O_RDONLY);
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
    // errno is saved before write can change it. The parent reads this int from the report pipe
    // and turns it into spawn_error.
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  if (cwd != nullptr && ::chdir(cwd) != 0) {
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  // Nothing else of the test process leaks into the program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(argv[0], argv, envp);
  int e = errno;
  (void)!::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

// Blocks SIGPIPE on this thread while feeding the child's standard input, and
// drops a SIGPIPE raised meanwhile when it is done.
class SigpipeBlock {
 public:
  // With SIGPIPE blocked, writing to a child that has closed its input returns EPIPE instead of
  // ending the test process.
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigemptyset(&pending);
    // A pending SIGPIPE is taken only if the caller had not blocked it, since otherwise it may be
    // the caller's own. It must go before the old mask returns, or it would be delivered then; the
    // zero timeout keeps the call from waiting.
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      struct timespec zero {};
      ::sigtimedwait(&pipe_, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};

}  // namespace

std::string ProcessResult::describe() const {
  std::string s;
  if (!spawn_error.empty()) return "not started: " + spawn_error;
  if (timed_out) s += "timed out and killed; ";
  if (term_signal != 0) {
    s += "ended by signal " + std::to_string(term_signal);
  } else {
    s += "exit code " + std::to_string(exit_code);
  }
  s += "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + err;
  return s;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult r;
  if (argv.empty()) {
    r.spawn_error = "empty argument list";
    return r;
  }
  // private_kyt_env fails the current test as a side effect, so it must stay behind starts_kyt and
  // run just for commands that may start kyt.
  if (starts_kyt(argv) && !private_kyt_env(options.env, options.cwd)) {
    r.spawn_error = "refused: " + kyt_env_risk(options.env, options.cwd);
    return r;
  }
  // Built before the fork because the child may not allocate. The pointers borrow from argv and
  // options, and each list needs its closing null for execve.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : options.env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  const std::string cwd = options.cwd.string();

  Pipe in, out, err, report;
  if ((options.stdin_text && !in.open()) || !out.open() || !err.open() || !report.open()) {
    r.spawn_error = "pipe: " + std::string(std::strerror(errno));
    return r;
  }
  SigpipeBlock sigpipe_block;
  pid_t pid = ::fork();
  if (pid == 0) {
    exec_child(cargv.data(), cenv.data(), cwd.empty() ? nullptr : cwd.c_str(), in.r, out.w, err.w, report.w);
  }
  // Saved at once, as the close calls below may overwrite errno.
  int fork_errno = errno;
  // The parent has to give up the child's ends. While it held report.w, the read below would never
  // see end of file after a successful exec, and the output pipes would never end either.
  close_fd(in.r);
  close_fd(out.w);
  close_fd(err.w);
  close_fd(report.w);
  if (pid < 0) {
    close_fd(in.w), close_fd(out.r), close_fd(err.r), close_fd(report.r);
    r.spawn_error = "fork: " + std::string(std::strerror(fork_errno));
    return r;
  }
  ::setpgid(pid, pid);  // also from this side, so a kill below cannot miss the group

  // The report pipe closes at exec; an errno arriving on it means exec failed.
  int child_errno = 0;
  ssize_t got;
  // Blocks until the child execs or fails: 0 bytes mean the program started, a whole int is the
  // errno of the step that failed.
  do {
    got = ::read(report.r, &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(report.r);
  // The child has exited or is about to, so it is reaped here to leave no zombie behind.
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    close_fd(in.w), close_fd(out.r), close_fd(err.r);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.spawn_error = argv[0] + ": " + std::strerror(child_errno);
    return r;
  }

  // A pidfd turns readable when the child ends, which wakes the poll at once. If the call fails,
  // the -1 is skipped by `add` and the shorter wait below takes over.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // read_available reads until EAGAIN; on a blocking pipe it would hang as soon as the pipe was
  // empty but still open.
  set_nonblocking(out.r);
  set_nonblocking(err.r);
  std::string_view to_write = options.stdin_text ? std::string_view(*options.stdin_text) : std::string_view();
  if (in.w >= 0) {
    set_nonblocking(in.w);
    // Empty text still differs from no text: the child gets a pipe that is at end of file, not
    // /dev/null.
    if (to_write.empty()) close_fd(in.w);
  }

  const auto deadline = Clock::now() + options.timeout;
  bool reaped = false;
  int status = 0;
  while (true) {
    // The child's end is checked before the deadline, so a child found finished here is not
    // reported as timed out, even when the time has also run out.
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
    if (reaped) {
      // Whatever the child wrote before it ended is in the pipes now.
      read_available(out.r, r.out);
      read_available(err.r, r.err);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cast cuts to whole milliseconds, so less than 1 ms left counts as passed. The negative
    // pid signals the whole group set up by setpgid, background children included.
    if (left <= 0) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      reaped = true;
      read_available(out.r, r.out);
      read_available(err.r, r.err);
      break;
    }
    // Room for the four descriptors added below: both outputs, the input and the pidfd. Closed
    // ones are left out, so nfds may be smaller.
    pollfd fds[4];
    int nfds = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[nfds++] = pollfd{fd, events, 0};
    };
    add(out.r, POLLIN);
    add(err.r, POLLIN);
    add(in.w, POLLOUT);
    add(pidfd, POLLIN);
    // Without a pidfd the child's end is noticed by polling waitpid.
    int wait_ms = static_cast<int>(pidfd >= 0 ? left : std::min<long long>(left, 10));
    if (::poll(fds, static_cast<nfds_t>(nfds), wait_ms) < 0 && errno != EINTR) break;
    read_available(out.r, r.out);
    read_available(err.r, r.err);
    if (in.w >= 0) {
      // Tried after each wakeup, whichever descriptor caused it; a full pipe gives EAGAIN and the
      // text waits for the next round. A short write removes just the part taken. Once all is
      // written, or the child has closed its input (EPIPE), closing the pipe gives the reader its
      // end of file.
      ssize_t n = ::write(in.w, to_write.data(), std::min<std::size_t>(to_write.size(), 65536));
      if (n > 0) to_write.remove_prefix(static_cast<std::size_t>(n));
      if (to_write.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) close_fd(in.w);
    }
  }
  // Needed after a failed poll, which leaves the loop with the child not yet reaped.
  if (!reaped) ::waitpid(pid, &status, 0);
  record_status(r, status);
  close_fd(in.w);
  close_fd(out.r);
  close_fd(err.r);
  close_fd(pidfd);
  return r;
}

std::vector<std::string> clean_env() {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  // An empty PATH is treated like a missing one and replaced by the usual folders.
  env.push_back(std::string("PATH=") + (path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin"));
  env.push_back("LANG=C.UTF-8");
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    env.push_back(std::string("TMPDIR=") + tmp);
  }
  env.push_back("KYT_NTP_SERVER=off");
  // A sanitized build's settings reach the programs under test (and the
  // daemons they start), so their reports are written where the run asked.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  return env;
}

std::vector<std::string> apply_env(std::vector<std::string> base, const EnvOverrides& overrides) {
  for (const auto& [name, value] : overrides) {
    // An entry matches only with '=' right after the name, so overriding KYT_X leaves KYT_XY=1
    // alone. All old entries for the name go before the new one is added, so none is left doubled.
    std::erase_if(base, [&](const std::string& e) { return e.size() > name.size() && e[name.size()] == '=' &&
                                                          e.compare(0, name.size(), name) == 0; });
    if (value) base.push_back(name + "=" + *value);
  }
  return base;
}

std::filesystem::path kyt_binary() { return KYT_BINARY; }

bool starts_kyt(const std::vector<std::string>& argv) {
  return std::any_of(argv.begin(), argv.end(), [](const std::string& word) {
    if (word == kyt_binary().string()) return true;
    std::error_code ec;
    // A bare word "kyt" without a slash does not count, nor does a path ending in kyt that is a
    // folder or does not exist.
    return word.find('/') != std::string::npos && std::filesystem::path(word).filename() == "kyt" &&
           std::filesystem::is_regular_file(word, ec);
  });
}

std::string kyt_env_risk(const std::vector<std::string>& env, const std::filesystem::path& cwd) {
  // The temporary folder comes from this process's own TMPDIR, not from the `env` being judged.
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path temp =
      std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp").lexically_normal();
  const std::filesystem::path base = cwd.empty() ? std::filesystem::current_path() : cwd;
  std::string risk;
  // Missing and empty variables both give "", and with duplicates the last entry wins.
  const auto value_of = [&env](const std::string& name) {
    std::string value;
    for (const std::string& e : env)
      if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0)
        value = e.substr(name.size() + 1);
    return value;
  };
  // Without KYT_HOME, XDG_DATA_HOME, HOME and SUDO_USER kyt finds no data
  // home at all, so it reaches none.
  const bool no_data_home = value_of("KYT_HOME").empty() && value_of("XDG_DATA_HOME").empty() &&
                            value_of("HOME").empty() && value_of("SUDO_USER").empty();
  for (const std::string name : {"KYT_HOME", "XDG_RUNTIME_DIR"}) {
    const std::string value = value_of(name);
    if (name == "KYT_HOME" && no_data_home) continue;
    const std::filesystem::path where = (base / value).lexically_normal();
    // With /tmp as the temporary folder, /tmp/a/home gives "a/home" and passes, /root/x gives
    // "../root/x" and is refused, and /tmp itself gives "." and is refused as well.
    const std::filesystem::path inside = where.lexically_relative(temp);
    std::string why;
    if (value.empty()) {
      why = name + " is not set";
    } else if (name == "XDG_RUNTIME_DIR" && value.front() != '/') {
      why = name + "=" + value + " is not an absolute path";  // kyt would use /tmp/kyt-<uid>
    } else if (inside.empty() || inside == "." || *inside.begin() == "..") {
      why = name + "=" + value + " is not inside " + temp.string();
    }
    if (!why.empty()) risk += (risk.empty() ? "" : "; ") + why;
  }
  return risk;
}

bool private_kyt_env(const std::vector<std::string>& env, const std::filesystem::path& cwd) {
  const std::string risk = kyt_env_risk(env, cwd);
  if (risk.empty()) return true;
  // A non-fatal failure: the test carries on, so the caller has to act on the false returned.
  ADD_FAILURE() << "kyt not started without a temporary data home and runtime folder of its own: " << risk;
  return false;
}

std::filesystem::path kyt_source_dir() { return KYT_SOURCE_DIR; }

ProcessResult run_kyt(const std::vector<std::string>& args, const EnvOverrides& env_overrides,
                      std::optional<std::string> stdin_text, std::chrono::milliseconds timeout) {
  // clean_env names no data home or runtime folder, so the overrides must bring XDG_RUNTIME_DIR
  // and, if any data home is named, KYT_HOME; otherwise run_process refuses.
  std::vector<std::string> argv{kyt_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = apply_env(clean_env(), env_overrides);
  options.stdin_text = std::move(stdin_text);
  options.timeout = timeout;
  return run_process(argv, options);
}

// The child exits at once and waitpid reaps it, so the id names no process until the system hands
// the number out again.
std::uint32_t dead_pid() {
  pid_t kid = ::fork();
  if (kid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(kid, &status, 0);
  return static_cast<std::uint32_t>(kid);
}

}  // namespace kyt::testing
