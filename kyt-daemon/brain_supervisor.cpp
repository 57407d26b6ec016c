#include "kyt-daemon/brain_supervisor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "kyt-daemon/daemon_hooks.h"
#include "kyt-daemon/install_lock.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-daemon/rollback_notice.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/exit_words.h"
#include "kyt-platform/process_facts.h"

namespace kyt::daemon {
namespace {

using std::chrono::milliseconds;
using Emit = std::function<void(std::string_view)>;

constexpr milliseconds kPoll{200};
constexpr milliseconds kBackoffCap{60'000};
constexpr std::uint32_t kPreReadyBudget = 3;
// How often a brain outside a trial looks for a swap that landed untried.
constexpr milliseconds kUntriedLook{1000};
// How often the install folder is looked at for what a killed apply left.
constexpr milliseconds kInstallFolderLook{5000};
// The longest a brain after a rollback waits for the apply that restarts
// the daemon.
constexpr milliseconds kAwaitedRestart{20'000};
// A brain that stays up this long ends a run of restarts.
constexpr std::chrono::minutes kSteadyRun{10};

void stderr_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  platform::write_stderr(text);
}

// The delay after an unplanned end: the initial back-off after a run of
// 30 whole seconds or more, else twice the current one, at most 60 s.
milliseconds next_delay(std::chrono::steady_clock::duration run, milliseconds current, milliseconds initial) {
  if (std::chrono::duration_cast<std::chrono::seconds>(run).count() >= 30) return initial;
  return std::min(current * 2, kBackoffCap);
}

std::optional<std::filesystem::path> current_exe_path() {
  auto path = platform::started_image_path();
  if (!path) return std::nullopt;
  return std::filesystem::path(*path);
}

// One supervisor run: the state that lives across brains.
class Supervisor {
 public:
  explicit Supervisor(const SupervisorConfig& config)
      : cfg_(config),
        clock_(config.clock != nullptr ? *config.clock : real_supervisor_clock()),
        emit_(config.emit ? config.emit : Emit(stderr_line)),
        stop_(*config.stop),
        backoff_(config.initial_backoff) {}

  void run() {
    cfg_.hooks->note_restarts(0, 0, "");  // what an earlier broker left says nothing of this one
    while (!stopped()) {
      if (!start_one()) return;
    }
  }

 private:
  bool stopped() const { return stop_.load(); }

  // One brain from start to end; false when the supervisor is to return.
  bool start_one() {
    // After a rollback, an apply that restarts this daemon onto the previous
    // build is waited for (at most kAwaitedRestart): a brain started first
    // would bring the hosted programs up only to have them ended with it.
    if (rolled_back_) {
      rolled_back_ = false;
      const auto until = clock_.now() + kAwaitedRestart;
      while (!stopped() && clock_.now() < until && cfg_.hooks->restart_awaited()) clock_.sleep(kPoll);
      if (stopped()) return false;
    }
    const auto started = clock_.now();
    // Whether this home accepts the installed build is asked before the
    // record is read: a swap landing in between is then the trial below.
    const std::optional<std::filesystem::path> installed = cfg_.exe_path ? cfg_.exe_path : current_exe_path();
    const bool accepted = !installed || cfg_.hooks->accepts_build(*installed);
    std::optional<std::filesystem::path> override_exe;
    std::optional<AppliedPending> trial;
    // A trial runs the build the swap installed, and after a rollback the
    // previous build is back at that same path: both are started from the
    // installed path the record names, whatever file this broker runs (a
    // broker started from the kept copy finishes a trial a kill cut short).
    if (auto record = cfg_.hooks->pending_apply()) {
      if (auto* rolled = std::get_if<AppliedRolledBack>(&*record)) {
        override_exe = swapped_executable_path(rolled->rollback_binary, rolled->quarantine_version);
        if (!override_exe) override_exe = rolled->rollback_binary;
      }
      if (auto* pending = std::get_if<AppliedPending>(&*record)) {
        override_exe = swapped_executable_path(pending->rollback_binary, pending->version);
        switch (cfg_.hooks->pending_swap(*pending)) {
          case PendingSwap::Landed:
            trial = *pending;
            tried_ = *pending;
            end_restart_run();
            cfg_.hooks->clear_ready();
            break;
          case PendingSwap::Undone:
            // Its rollback already put the previous build back but could not
            // record it: no trial for a build that is not installed; the
            // rollback is recorded now.
            emit_(fmt::format("BRAIN_TRIAL_SKIPPED: update v{} is no longer installed (its rollback put the "
                              "previous build back) — recording the rollback",
                              pending->version));
            cfg_.hooks->roll_back(pending->version, pending->prior_version.value_or(0), pending->rollback_binary,
                                  "the previous build was put back before the rollback could be recorded");
            break;
          case PendingSwap::CutShort:
            // Nothing new is installed: the brain runs the installed build.
            if (!cut_short_told_) {
              emit_(fmt::format("BRAIN_TRIAL_SKIPPED: {} — nothing to try", cfg_.hooks->unlanded_text(*pending)));
            }
            cut_short_told_ = true;
            break;
        }
      }
    }
    std::optional<std::filesystem::path> exe = override_exe ? override_exe : cfg_.exe_path;
    if (!exe) exe = current_exe_path();
    // Outside a trial and a rollback the brain runs the installed build only
    // when this home accepts it; else the broker's own build, which runs.
    if (!override_exe && exe && !accepted) {
      if (!refused_told_)
        emit_(fmt::format("BRAIN_BUILD_REFUSED: {} holds a build this data home's records and trusted keys do not "
                          "accept (another data home installed it) — the brain runs the broker's own build",
                          exe->string()));
      refused_told_ = true;
      exe = std::filesystem::path("/proc/self/exe");
    } else {
      refused_told_ = false;
    }

    std::expected<std::unique_ptr<BrainChild>, DaemonError> child =
        std::unexpected(std::string("cannot find the path of this executable"));
    // The brain's group is remembered before the broker can check the
    // brain's first connection against it: a full broker lets it in only then.
    const auto start = [&]() -> std::optional<std::uint32_t> {
      if (exe) child = cfg_.launcher->start(*exe, brain_args());
      if (!child) return std::nullopt;
      return (*child)->pid();
    };
    // A brain starting now runs the installed build: a restart asked for
    // until now is served by this start.
    if (cfg_.restart_request) cfg_.restart_request->store(false);
    if (cfg_.job) {
      cfg_.job->enroll_started(start);
    } else {
      (void)start();
    }
    if (!child) {
      emit_(fmt::format("BRAIN_SPAWN_FAIL: {}", child.error().message()));
      if (stopped()) return false;
      // A candidate that cannot even be started (a build for another
      // platform, a file cut short) fails its trial like one that exits
      // before it is ready: three of them roll it back.
      if (trial) {
        emit_(fmt::format("BRAIN_TRIAL_EXIT: candidate could not be started ({}/{})", pre_ready_exits_ + 1,
                          kPreReadyBudget));
        return trial_ended_early(*trial, started, nullptr, "could not be started", child.error().message());
      }
      ++generation_;
      note_unplanned_end("could not be started");
      return back_off(clock_.now() - started);
    }
    const bool go_on = trial ? run_trial(std::move(*child), *trial, started) : watch(std::move(*child), started);
    return go_on;
  }

  std::vector<std::string> brain_args() const {
    return {"daemon",         "brain",
            "--generation",   std::to_string(generation_),
            "--start-reason", std::string(start_reason_text(reason_))};
  }

  // Unplanned end, steps 3 to 5 (the generation was already counted).
  bool back_off(std::chrono::steady_clock::duration run) {
    backoff_ = next_delay(run, backoff_, cfg_.initial_backoff);
    emit_(fmt::format("BRAIN_RESTART: supervised respawn in {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(backoff_).count()));
    sleep_unless_stopped(backoff_, stop_, clock_);
    reason_ = BrainStartReason::Crash;
    return true;
  }

  std::uint64_t wall_ms() const {
    if (cfg_.wall_ms) return cfg_.wall_ms();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }

  // A brain ended without being asked to: one more restart in the run.
  void note_unplanned_end(const std::string& how) {
    if (restarts_ == 0) restarts_since_ms_ = wall_ms();
    ++restarts_;
    cfg_.hooks->note_restarts(restarts_, restarts_since_ms_, how);
  }

  // A restart onto a new build ends the run of restarts: the brains that
  // kept ending ran the build it replaces.
  void end_restart_run() {
    if (restarts_ == 0) return;
    restarts_ = 0;
    cfg_.hooks->note_restarts(0, 0, "");
  }

  // A brain that stays up ends the run of restarts.
  void note_steady(std::chrono::steady_clock::time_point started) {
    if (restarts_ == 0 || clock_.now() - started < kSteadyRun) return;
    restarts_ = 0;
    cfg_.hooks->note_restarts(0, 0, "");
  }

  void release(std::unique_ptr<BrainChild> child) {
    if (cfg_.job) cfg_.job->withdraw(child->pid());
    child.reset();
  }

  bool watch(std::unique_ptr<BrainChild> child, std::chrono::steady_clock::time_point started) {
    std::string ended;
    for (;;) {
      if (stopped()) {
        child->kill_and_wait();
        release(std::move(child));
        return false;
      }
      const bool untried = untried_swap_landed();
      if (untried || (cfg_.restart_request && cfg_.restart_request->exchange(false))) {
        emit_(untried ? "BRAIN_UPDATE_RESTART: an installed update waits for its trial (the apply that swapped it "
                        "ended before asking) \u2014 cycling brain onto the swapped binary"
                      : "BRAIN_UPDATE_RESTART: planned restart \u2014 cycling brain onto the swapped binary");
        child->kill_and_wait();
        release(std::move(child));
        if (stopped()) return false;
        ++generation_;
        emit_(fmt::format("BRAIN_RESTART: planned update respawn (generation {})", generation_));
        reason_ = BrainStartReason::Update;
        backoff_ = cfg_.initial_backoff;
        end_restart_run();
        return true;
      }
      auto polled = child->poll();
      if (!polled) {
        emit_(fmt::format("BRAIN_WAIT_FAIL: {}", polled.error().message()));
        ended = polled.error().message();
        break;
      }
      if (*polled) {
        emit_(fmt::format("BRAIN_EXIT: brain child ended ({}) \u2014 respawning", child_status_text(**polled)));
        ended = child_status_text(**polled);
        break;
      }
      note_steady(started);
      settle_install_folder();
      clock_.sleep(kPoll);
    }
    release(std::move(child));
    if (stopped()) return false;
    ++generation_;
    note_unplanned_end(ended);
    return back_off(clock_.now() - started);
  }

  // Whether a swap landed that no brain was started to try: looked at every
  // kUntriedLook while a brain runs outside a trial (the apply asks for the
  // restart itself right after its swap, so this serves one that ended first).
  bool untried_swap_landed() {
    const auto now = clock_.now();
    if (now - last_untried_look_ < kUntriedLook) return false;
    last_untried_look_ = now;
    const auto record = cfg_.hooks->pending_apply();
    const auto* pending = record ? std::get_if<AppliedPending>(&*record) : nullptr;
    // A swap this supervisor tried already (its promotion could not be
    // recorded) is not tried again.
    if (pending == nullptr || (tried_ && *pending == *tried_)) {
      untried_since_.reset();
      return false;
    }
    if (cfg_.hooks->pending_swap(*pending) != PendingSwap::Landed) return false;
    // Seen on two looks in a row: the apply had its moment to ask.
    if (!untried_since_ || *untried_since_ != *pending) {
      untried_since_ = *pending;
      return false;
    }
    untried_since_.reset();
    return true;
  }

  // What an apply killed while it wrote the new build left beside the
  // installed executable goes while the daemon runs, not only at its start.
  // A rollback that could not be recorded (a full disk) is tried again as
  // well, so the record says rolled-back once there is room.
  void settle_install_folder() {
    const auto now = clock_.now();
    if (now - last_folder_look_ < kInstallFolderLook) return;
    last_folder_look_ = now;
    if (cfg_.exe_path) cfg_.hooks->settle_install_folder(*cfg_.exe_path);
    if (unrecorded_) {
      const AppliedPending pending = *unrecorded_;
      cfg_.hooks->roll_back(pending.version, pending.prior_version.value_or(0), pending.rollback_binary,
                            "the previous build was put back before the rollback could be recorded");
      note_unrecorded(pending);
    }
  }

  // Remembers `pending` while the record still names it after its rollback.
  void note_unrecorded(const AppliedPending& pending) {
    const auto record = cfg_.hooks->pending_apply();
    const auto* still = record ? std::get_if<AppliedPending>(&*record) : nullptr;
    if (still != nullptr && *still == pending) {
      unrecorded_ = pending;
    } else {
      unrecorded_.reset();
    }
  }

  void roll_back(const AppliedPending& pending, const std::string& reason) {
    const std::uint64_t version = pending.version;
    // Without a promoted release before it, the previous build has no
    // release counter: 0 stands for it, never a version this node never had.
    const std::uint64_t prior = pending.prior_version.value_or(0);
    const std::string target = pending.prior_version ? fmt::format("v{}", prior) : "the build installed before it";
    emit_(fmt::format("BRAIN_ROLLBACK: update v{} failed readiness \u2014 rolling back to {} ({}), quarantining v{}",
                      version, target, pending.rollback_binary, version));
    cfg_.hooks->roll_back(version, prior, pending.rollback_binary, reason);
    rolled_back_ = true;
    note_unrecorded(pending);
  }

  bool run_trial(std::unique_ptr<BrainChild> child, const AppliedPending& pending,
                 std::chrono::steady_clock::time_point started) {
    const std::uint64_t version = pending.version;
    switch (await_trial_ready(*child, generation_, cfg_.trial_timeout, *cfg_.hooks, stop_, clock_, emit_)) {
      case TrialOutcome::Ready: {
        if (check_candidate_bytes(*cfg_.hooks, version, emit_) == CandidateBytes::Mismatch) {
          emit_(
              fmt::format("BRAIN_PROMOTE_REJECTED: candidate v{} ready but running the WRONG bytes "
                          "(generation {}) \u2014 rolling back (KH 6.11)",
                          version, generation_));
          child->kill_and_wait();
          return roll_back_now(std::move(child), pending,
                               "it came up running other bytes than the release signs");
        }
        emit_(fmt::format("BRAIN_PROMOTED: candidate v{} signalled ready (generation {}) \u2014 swap accepted", version,
                          generation_));
        cfg_.hooks->mark_applied(version);
        pre_ready_exits_ = 0;
        backoff_ = cfg_.initial_backoff;
        return watch(std::move(child), started);
      }
      case TrialOutcome::ExitedPreReady: {
        emit_(fmt::format("BRAIN_TRIAL_EXIT: candidate exited pre-ready ({}/{})", pre_ready_exits_ + 1,
                          kPreReadyBudget));
        auto ended = child->poll();
        const std::string how = ended && *ended ? child_status_text(**ended) : std::string("its end unknown");
        return trial_ended_early(pending, started, std::move(child), "ended before it was ready", how);
      }
      case TrialOutcome::TimedOut:
        emit_("BRAIN_TRIAL_TIMEOUT: candidate alive but never ready \u2014 killing before rollback");
        child->kill_and_wait();
        return roll_back_now(std::move(child), pending,
                             fmt::format("it was not ready within {} s",
                                         std::chrono::duration_cast<std::chrono::seconds>(cfg_.trial_timeout).count()));
      case TrialOutcome::Stopped:
        child->kill_and_wait();
        release(std::move(child));
        return false;
    }
    return false;
  }

  // A trial brain that ended, or could not be started, before it was ready
  // (`child` is null then): the third in a row rolls back and the next
  // brain starts after the initial back-off; before that the ordinary
  // back-off applies.
  bool trial_ended_early(const AppliedPending& pending, std::chrono::steady_clock::time_point started,
                         std::unique_ptr<BrainChild> child, std::string_view what, std::string_view last) {
    ++pre_ready_exits_;
    milliseconds delay;
    if (pre_ready_exits_ >= kPreReadyBudget) {
      roll_back(pending, fmt::format("it {} {} times in a row (last: {})", what, kPreReadyBudget, last));
      pre_ready_exits_ = 0;
      delay = cfg_.initial_backoff;
    } else {
      delay = next_delay(clock_.now() - started, backoff_, cfg_.initial_backoff);
    }
    backoff_ = delay;
    ++generation_;
    sleep_unless_stopped(delay, stop_, clock_);
    if (child) release(std::move(child));
    reason_ = BrainStartReason::Crash;
    return true;
  }

  // Roll back after a time-out or a mismatch: the next brain starts at once.
  bool roll_back_now(std::unique_ptr<BrainChild> child, const AppliedPending& pending, const std::string& reason) {
    roll_back(pending, reason);
    ++generation_;
    pre_ready_exits_ = 0;
    backoff_ = cfg_.initial_backoff;
    release(std::move(child));
    reason_ = BrainStartReason::Crash;
    return true;
  }

  const SupervisorConfig& cfg_;
  SupervisorClock& clock_;
  Emit emit_;
  const std::atomic<bool>& stop_;
  std::uint64_t generation_ = 0;
  milliseconds backoff_;
  std::uint32_t pre_ready_exits_ = 0;
  std::uint64_t restarts_ = 0;           // unplanned restarts since a brain last stayed up
  std::uint64_t restarts_since_ms_ = 0;  // when the first of them happened
  BrainStartReason reason_ = BrainStartReason::Cold;
  bool cut_short_told_ = false;
  // Whether BRAIN_BUILD_REFUSED was said for the build installed now.
  bool refused_told_ = false;
  bool rolled_back_ = false;  // the last trial was rolled back
  std::chrono::steady_clock::time_point last_untried_look_{};
  std::chrono::steady_clock::time_point last_folder_look_{};
  std::optional<AppliedPending> untried_since_;  // a landed swap seen untried on the last look
  std::optional<AppliedPending> tried_;          // the last swap a trial was started for
  std::optional<AppliedPending> unrecorded_;     // rolled back, its record not written yet
};

}  // namespace

std::string child_status_text(const ChildStatus& status) {
  if (!status.code) return platform::end_words(std::nullopt, status.signal);
  const auto bits = static_cast<std::uint32_t>(*status.code);
  if ((bits & 0x8000'0000u) != 0) return fmt::format("exit code {:#x}", bits);
  return platform::end_words(status.code);
}

void sleep_unless_stopped(milliseconds duration, const std::atomic<bool>& stop, SupervisorClock& clock) {
  milliseconds slept{0};
  while (slept < duration) {
    if (stop.load()) return;
    const milliseconds slice = std::min(kPoll, duration - slept);
    clock.sleep(slice);
    slept += slice;
  }
}

CandidateBytes check_candidate_bytes(SupervisorHooks& hooks, std::uint64_t version, const Emit& emit) {
  const std::optional<std::string> digest = hooks.staged_artifact_digest(version);
  const std::optional<std::string> ready = hooks.ready_exe_hash();
  const Emit& out = emit ? emit : Emit(stderr_line);
  if (!digest) {
    out(fmt::format("PROMOTE_BYTES_UNVERIFIED:{}:artifact-hash-absent", version));
    return CandidateBytes::Unverified;
  }
  if (!ready) {
    out(fmt::format("PROMOTE_BYTES_UNVERIFIED:{}:ready-hash-absent", version));
    return CandidateBytes::Unverified;
  }
  return *digest == *ready ? CandidateBytes::Match : CandidateBytes::Mismatch;
}

TrialOutcome await_trial_ready(BrainChild& child, std::uint64_t generation, milliseconds timeout,
                               SupervisorHooks& hooks, const std::atomic<bool>& stop, SupervisorClock& clock,
                               const Emit& emit) {
  const auto deadline = clock.now() + timeout;
  if (stop.load()) return TrialOutcome::Stopped;
  bool matched = false;
  for (;;) {
    if (!matched) {
      const auto seen = hooks.ready_generation();
      matched = seen && *seen == generation;
      if (!matched) {
        auto polled = child.poll();
        if (!polled) {
          (emit ? emit : Emit(stderr_line))(fmt::format("BRAIN_TRIAL_WAIT_FAIL: {}", polled.error().message()));
          return TrialOutcome::ExitedPreReady;
        }
        if (*polled) return TrialOutcome::ExitedPreReady;
      }
    }
    // Once the generation matched, only the controller check, the deadline
    // and the stop flag can end the wait.
    if (matched && hooks.no_stalled_controller()) return TrialOutcome::Ready;
    if (clock.now() >= deadline) return TrialOutcome::TimedOut;
    clock.sleep(kPoll);
    if (stop.load()) return TrialOutcome::Stopped;
  }
}

void supervise_brain(const SupervisorConfig& config) {
  Supervisor supervisor(config);
  supervisor.run();
}

SupervisorHandle spawn_supervisor_thread(StopFlag stop, std::shared_ptr<BrainReapJob> job,
                                         std::function<bool()> controller_stalled) {
  auto restart = std::make_shared<std::atomic<bool>>(false);
  auto config = std::make_shared<SupervisorConfig>();
  config->stop = std::move(stop);
  config->restart_request = restart;
  config->exe_path = current_exe_path();
  config->job = std::move(job);
  config->hooks = std::make_shared<DaemonHooks>(
      std::nullopt, std::move(controller_stalled),
      [](std::uint64_t quarantine, std::uint64_t running) { post_rollback_notices(quarantine, running); });
  config->launcher = process_brain_launcher();
  // What an apply killed midway left is settled before the first brain.
  if (auto home = platform::data_home(); home && config->exe_path) {
    const auto releases = releases_dir_in(*home);
    if (const auto dropped = settle_cut_short_apply_unless_busy(releases, *config->exe_path))
      stderr_line(dropped_pending_line(releases, *dropped));
  }
  SupervisorHandle handle;
  handle.restart_request = restart;
  try {
    handle.thread = std::thread([config] { supervise_brain(*config); });
  } catch (const std::system_error&) {
    stderr_line("failed to spawn thread");
    std::abort();
  }
  return handle;
}

}  // namespace kyt::daemon
