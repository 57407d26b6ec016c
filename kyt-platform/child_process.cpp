/*
 * Starts a program with its streams on pipes or /dev/null and tracks it until it is reaped. spawn
 * opens the pipes, fills a plan for spawn_program and keeps our pipe ends with the pid. The reaped
 * flag decides who may still call waitpid: a successful try_wait or wait sets it, and so does
 * release once a background thread takes over, so the child has one waiter at a time.
 */
#include "kyt-platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

extern char** environ;

namespace kyt::platform {
namespace {

// A pipe created close-on-exec; the child's end becomes its stream.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
  }
};

// Exit code 3 gives 3, while a child ended by SIGKILL gives no code rather than the 137 a shell
// would report.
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

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  // environ itself can be null, as after clearenv, so it is tested before its entries.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::expected<ChildProcess, SpawnFailure> ChildProcess::spawn(const SpawnSpec& launch) {
  Pipe in, out, err;
  if ((launch.pipe_stdin && !in.open()) || (launch.pipe_output && (!out.open() || !err.open())))
    return std::unexpected(SpawnFailure{SpawnStep::Pipe, errno});

  SpawnPlan plan;
  // Searched like execvp: our PATH, or the C library's default without one.
  const char* path = std::getenv("PATH");
  plan.candidates = exec_candidates(launch.program, path != nullptr ? path : "/bin:/usr/bin", false);
  plan.argv.push_back(launch.program);
  plan.argv.insert(plan.argv.end(), launch.args.begin(), launch.args.end());
  plan.env = launch.env;
  plan.cwd = launch.cwd;
  if (launch.pipe_stdin) plan.in = ChildStream::from(in.read.get());
  if (launch.pipe_output) {
    plan.out = ChildStream::from(out.write.get());
    plan.err = ChildStream::from(err.write.get());
  }
  plan.group = launch.new_session ? ChildGroup::NewSession : ChildGroup::NewGroup;
  auto pid = spawn_program(plan);
  if (!pid) return std::unexpected(pid.error());

  ChildProcess child;
  child.pid_ = *pid;
  child.reaped_ = false;
  // Only our ends move out. The child's ends stay in the local pipes and close on return; if we
  // kept the write ends open, reading the output would never reach end of file.
  child.in_ = std::move(in.write);
  child.out_ = std::move(out.read);
  child.err_ = std::move(err.read);
#ifdef SYS_pidfd_open
  // The child is not yet reaped, so its pid cannot have passed to another process. A failed call
  // returns -1, which exit_fd then reports.
  child.exit_.reset(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
#endif
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      exit_(std::move(other.exit_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    exit_ = std::move(other.exit_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_all();
  release();
}

void ChildProcess::close_all() {
  in_.reset();
  out_.reset();
  err_.reset();
  exit_.reset();
}

void ChildProcess::close_stdin() { in_.reset(); }
void ChildProcess::close_stdout() { out_.reset(); }
void ChildProcess::close_stderr() { err_.reset(); }

std::expected<std::optional<ChildExit>, int> ChildProcess::try_wait() {
  // After reaping, the kernel may give the pid to another child, so it must not be waited for
  // again.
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

// Blocks without reading the pipes: a child stuck writing to a full one never ends, so piped
// output must be drained or closed first.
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
  // A moved-from object holds -1, which negated would name process 1.
  if (pid_ <= 0) return;
  // The child leads its own group (or session), so -pid names all of it.
  if (::kill(-pid_, SIGKILL) != 0 && !reaped_) ::kill(pid_, SIGKILL);
}

// The pid is kept, so kill_group still works afterwards, but try_wait and wait now answer ECHILD.
void ChildProcess::release() {
  if (!reaped_ && pid_ > 0) reap_in_background(pid_);
  reaped_ = true;
}

}  // namespace kyt::platform
