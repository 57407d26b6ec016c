#include "kyt-platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace kyt::platform {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Pipe ends created close-on-exec; the child's end is dup2'd onto 0, 1 or 2.
struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_both() {
    close_fd(read);
    close_fd(write);
  }
};

ChildExit exit_of(int status) {
  if (WIFEXITED(status)) return ChildExit{WEXITSTATUS(status)};
  return ChildExit{std::nullopt};
}

// Reaps `pid` on a background thread once it ends.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until this process ends.
  }
}

class SpawnAttrs {
 public:
  SpawnAttrs() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnAttrs() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::expected<ChildProcess, int> ChildProcess::spawn(const SpawnSpec& launch) {
  Pipe in, out, err;
  const auto fail = [&](int code) {
    in.close_both();
    out.close_both();
    err.close_both();
    return std::unexpected(code);
  };
  if (launch.pipe_stdin && !in.open()) return fail(errno);
  if (launch.pipe_output && (!out.open() || !err.open())) return fail(errno);

  SpawnAttrs a;
  if (launch.pipe_stdin) {
    ::posix_spawn_file_actions_adddup2(&a.actions_, in.read, STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&a.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (launch.pipe_output) {
    ::posix_spawn_file_actions_adddup2(&a.actions_, out.write, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&a.actions_, err.write, STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&a.actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&a.actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Nothing of ours beyond the three streams reaches the program.
  ::posix_spawn_file_actions_addclosefrom_np(&a.actions_, 3);
  if (launch.cwd) ::posix_spawn_file_actions_addchdir_np(&a.actions_, launch.cwd->c_str());

  // Default dispositions (this process ignores SIGPIPE) and an empty mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(&a.attr_, &defaults);
  ::posix_spawnattr_setsigmask(&a.attr_, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (launch.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&a.attr_, 0);
  }
  ::posix_spawnattr_setflags(&a.attr_, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const std::string& s : launch.args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (launch.env) {
    for (const std::string& s : *launch.env) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, launch.program.c_str(), &a.actions_, &a.attr_, argv.data(), env);
  if (rc != 0) return fail(rc);

  ChildProcess child;
  child.pid_ = pid;
  child.reaped_ = false;
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  child.in_ = in.write;
  child.out_ = out.read;
  child.err_ = err.read;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), in_(other.in_), out_(other.out_), err_(other.err_) {
  other.pid_ = -1;
  other.reaped_ = true;
  other.in_ = other.out_ = other.err_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    close_all();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    in_ = other.in_;
    out_ = other.out_;
    err_ = other.err_;
    other.pid_ = -1;
    other.reaped_ = true;
    other.in_ = other.out_ = other.err_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_all();
  release();
}

void ChildProcess::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void ChildProcess::close_stdin() { close_fd(in_); }
void ChildProcess::close_stdout() { close_fd(out_); }
void ChildProcess::close_stderr() { close_fd(err_); }

std::expected<std::optional<ChildExit>, int> ChildProcess::try_wait() {
  if (reaped_) return std::unexpected(ECHILD);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno);
  if (r == 0) return std::optional<ChildExit>{};
  reaped_ = true;
  return std::optional<ChildExit>{exit_of(status)};
}

std::expected<ChildExit, int> ChildProcess::wait() {
  if (reaped_) return std::unexpected(ECHILD);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno);
  reaped_ = true;
  return exit_of(status);
}

void ChildProcess::kill_group() {
  if (pid_ <= 0) return;
  // The child leads its own group (or session), so -pid names all of it.
  if (::kill(-pid_, SIGKILL) != 0 && !reaped_) ::kill(pid_, SIGKILL);
}

void ChildProcess::release() {
  if (!reaped_ && pid_ > 0) reap_in_background(pid_);
  reaped_ = true;
}

}  // namespace kyt::platform
