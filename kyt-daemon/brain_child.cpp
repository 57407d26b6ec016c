// The brain child as a real process: started in its own process group,
// death with the broker, polling and killing; and the reap group that ends
// every brain at the daemon's stop.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "kyt-daemon/brain_supervisor.h"
#include "kyt-platform/platform_error.h"
#include "kyt-platform/process_spawn.h"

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

  std::expected<std::optional<ChildStatus>, DaemonError> poll() override {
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

class ProcessBrainLauncher final : public BrainLauncher {
 public:
  std::expected<std::unique_ptr<BrainChild>, DaemonError> start(const std::filesystem::path& exe,
                                                                const std::vector<std::string>& args) override {
    // Its own process group, our streams, and death with the broker.
    const std::string program = exe.string();
    platform::SpawnPlan plan;
    plan.candidates = {program};
    plan.argv.push_back(program);
    plan.argv.insert(plan.argv.end(), args.begin(), args.end());
    plan.in = plan.out = plan.err = platform::ChildStream::inherit();
    plan.die_with_parent = true;
    auto pid = platform::spawn_program(plan);
    if (!pid) {
      const platform::SpawnFailure& f = pid.error();
      if (f.step == platform::SpawnStep::Pipe || f.step == platform::SpawnStep::Fork)
        return std::unexpected(platform::os_error_text(f.err));
      return std::unexpected(program + ": " + platform::os_error_text(f.err));
    }
    return std::make_unique<ProcessBrainChild>(*pid);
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

void BrainReapJob::enroll_started(const std::function<std::optional<std::uint32_t>()>& start) {
  std::lock_guard lock(mutex_);
  const std::optional<std::uint32_t> pgid = start();
  if (!pgid) return;
  std::erase_if(groups_, [](std::uint32_t g) { return group_empty(g); });
  groups_.insert(*pgid);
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
