#pragma once
// The broker's brain supervisor: one thread that keeps exactly one brain
// child alive. It starts `<exe> daemon brain --generation <n> --start-reason
// <reason>`, watches it every 200 ms, restarts it after an exit with a
// back-off (2 s initially, doubled after each run shorter than 30 s, at most
// 60 s, back to 2 s after a longer run), cycles it at once when the
// restart-request flag is raised, and runs a brain started while an update
// is pending as a trial that is promoted or rolled back; a swap that landed
// while a brain of the previous build runs (the apply that made it ended
// before asking for the restart) cycles that brain into the trial. A brain
// that keeps
// ending on its own is told through the hooks until one stays up for ten
// minutes. All bookkeeping
// goes through `SupervisorHooks`; the child, the clock and the output lines
// go through seams so tests run without real waits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kyt-daemon/daemon_error.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-ipc/brain_start_reason.h"

namespace kyt::daemon {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The update bookkeeping the supervisor relies on. No operation fails:
// absence is nullopt and each swallows its own errors.
class SupervisorHooks {
 public:
  virtual ~SupervisorHooks() = default;
  // The update state on disk now, or nullopt.
  virtual std::optional<AppliedRecord> pending_apply() = 0;
  // The generation in `brain.ready`, or nullopt.
  virtual std::optional<std::uint64_t> ready_generation() = 0;
  // Removes `brain.ready`.
  virtual void clear_ready() = 0;
  // Records the pending update as applied.
  virtual void mark_applied(std::uint64_t version) = 0;
  // Records the rollback, quarantines `quarantine`, tells people; `reason`
  // says why the build failed.
  virtual void roll_back(std::uint64_t quarantine, std::uint64_t running, const std::string& rollback_binary,
                         const std::string& reason) = 0;
  // The exe_hash in `brain.ready`, or nullopt.
  virtual std::optional<std::string> ready_exe_hash() = 0;
  // The staged artifact's signed digest when the staged version is
  // `version`, or nullopt.
  virtual std::optional<std::string> staged_artifact_digest(std::uint64_t version) = 0;
  // False while a hosted session's controller writer is stalled.
  virtual bool no_stalled_controller() = 0;
  // Where the pending swap stands (release_staging.h): the new build
  // installed, an apply cut short before it landed, or undone by a rollback
  // that could not be recorded.
  virtual PendingSwap pending_swap(const AppliedPending& pending) = 0;
  // What became of a pending swap whose new build is not installed
  // (PendingSwap::CutShort), for the line that skips its trial.
  virtual std::string unlanded_text(const AppliedPending& pending) {
    return "the apply of update v" + std::to_string(pending.version) + " ended before the new build was installed";
  }
  // Tells that the brain keeps ending on its own: `count` unplanned
  // restarts since `since_ms` (Unix milliseconds), the last brain ending as
  // `last`; a count of 0 says it stays up again.
  virtual void note_restarts(std::uint64_t count, std::uint64_t since_ms, const std::string& last) = 0;
  // True while the apply that started this daemon on a new build waits to
  // restart it onto the previous build after a rollback (`kyt update apply
  // --finish`): a brain started meanwhile would be ended with the daemon.
  virtual bool restart_awaited() { return false; }
  // Settles what an apply killed midway left beside the installed `exe`
  // (its temporary file); looked at now and then while a brain runs.
  virtual void settle_install_folder(const std::filesystem::path& exe) { (void)exe; }
  // Whether a brain outside a trial may start from the installed `exe`: a
  // build this data home's records or trusted keys do not accept (another
  // data home put it there) is not started; the brain runs the broker's own
  // build instead.
  virtual bool accepts_build(const std::filesystem::path& exe) {
    (void)exe;
    return true;
  }
};

// How a child ended: its exit code, or the signal that killed it.
struct ChildStatus {
  std::optional<int> code;
  int signal = 0;
  bool operator==(const ChildStatus&) const = default;
};

// How the brain child ended, as platform::end_words says it: "exit code N"
// (N in hexadecimal with 0x when its top bit is set) or "killed by signal N".
std::string child_status_text(const ChildStatus& status);

// A started brain.
class BrainChild {
 public:
  virtual ~BrainChild() = default;
  virtual std::uint32_t pid() const = 0;
  // The exit when it has ended, nullopt while it runs, or the error text of
  // a failed query. Never blocks.
  virtual std::expected<std::optional<ChildStatus>, DaemonError> poll() = 0;
  // SIGKILL to the child's process group, then a blocking wait; errors are
  // ignored.
  virtual void kill_and_wait() = 0;
};

// Starts brains.
class BrainLauncher {
 public:
  virtual ~BrainLauncher() = default;
  // Starts `exe` with `args` (after the program name); the error text when
  // it cannot be started.
  virtual std::expected<std::unique_ptr<BrainChild>, DaemonError> start(const std::filesystem::path& exe,
                                                                        const std::vector<std::string>& args) = 0;
};

// The real launcher: fork and exec with the broker's standard streams,
// environment and folder. The child gets its own process group (its pid),
// default signal handling, none of our other descriptors, and SIGKILL when
// the thread that started it ends (the supervisor thread lives as long as
// the broker); it exits at once if the broker is already gone.
std::unique_ptr<BrainLauncher> process_brain_launcher();

// The brains' reap group: the process groups of every brain started, so the
// daemon's stop can end each brain with everything it started.
class BrainReapJob {
 public:
  // Remembers the process group `pgid`.
  void enroll(std::uint32_t pgid);
  // Runs `start` and remembers the group it gives (nullopt: none) in one
  // step: a look at the groups meanwhile (the broker checking a connection
  // of the brain just started) waits until the group is remembered.
  void enroll_started(const std::function<std::optional<std::uint32_t>()>& start);
  // Forgets it (the brain was reaped).
  void withdraw(std::uint32_t pgid);
  // SIGKILL to every remembered group; the groups are forgotten.
  void terminate();
  std::set<std::uint32_t> groups();

 private:
  std::mutex mutex_;
  std::set<std::uint32_t> groups_;
};

// A new, empty reap group (never fails on this platform).
std::shared_ptr<BrainReapJob> create_brain_reap_job();

// Time as the supervisor sees it.
class SupervisorClock {
 public:
  virtual ~SupervisorClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};
// The steady clock and real sleeps.
SupervisorClock& real_supervisor_clock();

enum class TrialOutcome : std::uint8_t { Ready = 0, ExitedPreReady = 1, TimedOut = 2, Stopped = 3 };
enum class CandidateBytes : std::uint8_t { Match, Mismatch, Unverified };

struct SupervisorConfig {
  StopFlag stop;             // set once at daemon shutdown
  StopFlag restart_request;  // raised by the broker's "brain-restart"
  std::chrono::milliseconds initial_backoff{2000};
  std::chrono::milliseconds trial_timeout{30000};
  std::optional<std::filesystem::path> exe_path;  // looked up when absent
  std::shared_ptr<BrainReapJob> job;              // may be null
  std::shared_ptr<SupervisorHooks> hooks;
  std::shared_ptr<BrainLauncher> launcher;
  SupervisorClock* clock = nullptr;                 // real clock when null
  std::function<void(std::string_view line)> emit;  // standard error when empty
  std::function<std::uint64_t()> wall_ms;            // Unix milliseconds; the system clock when empty
};

// Runs until the stop flag is seen (killing the watched brain then).
void supervise_brain(const SupervisorConfig& config);

// Compares the staged digest for `version` with the ready brain's hash,
// writing "PROMOTE_BYTES_UNVERIFIED:<v>:<why>" when either is missing.
CandidateBytes check_candidate_bytes(SupervisorHooks& hooks, std::uint64_t version,
                                     const std::function<void(std::string_view)>& emit);

// Sleeps `duration` in slices of at most 200 ms, checking `stop` before
// each; returns early once it is set.
void sleep_unless_stopped(std::chrono::milliseconds duration, const std::atomic<bool>& stop, SupervisorClock& clock);

// The trial wait: Ready once `ready_generation` equals `generation` and
// `no_stalled_controller` is true; ExitedPreReady when the child ends (or
// cannot be polled) before the generation matched; TimedOut at `timeout`;
// Stopped when the stop flag is set.
TrialOutcome await_trial_ready(BrainChild& child, std::uint64_t generation, std::chrono::milliseconds timeout,
                               SupervisorHooks& hooks, const std::atomic<bool>& stop, SupervisorClock& clock,
                               const std::function<void(std::string_view)>& emit);

// The running supervisor thread and the flag the broker's "brain-restart"
// raises.
struct SupervisorHandle {
  std::thread thread;  // may be detached at once
  StopFlag restart_request;
};

// Starts the supervisor thread for this data home with the daemon's hooks
// (`DaemonHooks`), back-off 2 s, trial time-out 30 s and this process's
// executable. `controller_stalled` is the broker's stalled-controller check
// (empty when there is no broker state).
SupervisorHandle spawn_supervisor_thread(StopFlag stop, std::shared_ptr<BrainReapJob> job,
                                         std::function<bool()> controller_stalled);

}  // namespace kyt::daemon
