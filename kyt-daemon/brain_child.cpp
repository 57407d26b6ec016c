// The brain child as a real process: fork and exec, its own process group,
// death with the broker, polling and killing; and the reap group that ends
// every brain at the daemon's stop.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "kyt-daemon/brain_supervisor.h"
#include "kyt-platform/platform_error.h"

extern char** environ;

namespace kyt::daemon {
namespace {

ChildStatus status_of(int status) {
  if (WIFEXITED(status)) return ChildStatus{WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return ChildStatus{std::nullopt, WTERMSIG(status)};
  return ChildStatus{std::nullopt, 0};
}

void wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

class ProcessBrainChild final : public BrainChild {
 public:
  explicit ProcessBrainChild(pid_t pid) : pid_(pid) {}
  ~ProcessBrainChild() override {
    if (reaped_) return;
    // Released while still unreaped: a background thread waits for it so it
    // does not linger as a zombie.
    try {
      std::thread([pid = pid_] { wait_blocking(pid); }).detach();
    } catch (const std::system_error&) {
    }
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  std::expected<std::optional<ChildStatus>, std::string> poll() override {
    if (reaped_) return std::optional<ChildStatus>(last_);
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(platform::os_error_text(errno));
    if (got == 0) return std::optional<ChildStatus>{};
    reaped_ = true;
    last_ = status_of(status);
    return std::optional<ChildStatus>(last_);
  }

  void kill_and_wait() override {
    if (reaped_) return;
    ::killpg(pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait_blocking(pid_);
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  ChildStatus last_;
};

// Marks every descriptor from 3 up close-on-exec (async-signal-safe).
void cloexec_from_3() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd)
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

class ProcessBrainLauncher final : public BrainLauncher {
 public:
  std::expected<std::unique_ptr<BrainChild>, std::string> start(const std::filesystem::path& exe,
                                                                const std::vector<std::string>& args) override {
    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are made.
    const std::string program = exe.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(platform::os_error_text(errno));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      return std::unexpected(platform::os_error_text(err));
    }
    if (pid == 0) {
      ::close(report[0]);
      ::setpgid(0, 0);
      // Die with the broker; if it already went between fork and here, go.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      cloexec_from_3();
      ::execve(argv[0], argv.data(), environ);
      const int err = errno;
      [[maybe_unused]] ssize_t w = ::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::close(report[1]);
    ::setpgid(pid, pid);  // also from this side, so the group exists before anyone signals it
    int err = 0;
    ssize_t got;
    do {
      got = ::read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof err)) {
      wait_blocking(pid);
      return std::unexpected(program + ": " + platform::os_error_text(err));
    }
    return std::make_unique<ProcessBrainChild>(pid);
  }
};

class RealClock final : public SupervisorClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// A group with no process left: its id may be handed out again, so it is
// not kept for a later kill.
bool group_empty(std::uint32_t pgid) { return ::killpg(static_cast<pid_t>(pgid), 0) != 0 && errno == ESRCH; }

}  // namespace

std::unique_ptr<BrainLauncher> process_brain_launcher() { return std::make_unique<ProcessBrainLauncher>(); }

SupervisorClock& real_supervisor_clock() {
  static RealClock clock;
  return clock;
}

void BrainReapJob::enroll(std::uint32_t pgid) {
  std::lock_guard lock(mutex_);
  std::erase_if(groups_, [](std::uint32_t g) { return group_empty(g); });
  groups_.insert(pgid);
}

void BrainReapJob::withdraw(std::uint32_t pgid) {
  std::lock_guard lock(mutex_);
  if (group_empty(pgid)) groups_.erase(pgid);
}

void BrainReapJob::terminate() {
  std::lock_guard lock(mutex_);
  for (std::uint32_t g : groups_) ::killpg(static_cast<pid_t>(g), SIGKILL);
  groups_.clear();
}

std::set<std::uint32_t> BrainReapJob::groups() {
  std::lock_guard lock(mutex_);
  return groups_;
}

std::shared_ptr<BrainReapJob> create_brain_reap_job() { return std::make_shared<BrainReapJob>(); }

}  // namespace kyt::daemon
