#include "kyt-daemon/brain_supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "kyt-platform/process_facts.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Virtual time: sleeps advance it at once. `on_sleep` lets a test act at a
// point in time.
class FakeClock final : public SupervisorClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep(milliseconds d) override {
    now_ += d;
    if (on_sleep) on_sleep();
  }
  milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(now_ - start_); }
  std::function<void()> on_sleep;

 private:
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point now_{};
};

// A scripted brain: alive for `polls` polls, then exited with `status`
// (never, when polls is negative).
struct ChildScript {
  int polls = 0;
  ChildStatus status{3, 0};
  bool poll_error = false;
};

struct ChildLog {
  bool killed = false;
};

class FakeChild final : public BrainChild {
 public:
  FakeChild(ChildScript script, std::shared_ptr<ChildLog> log) : script_(script), log_(std::move(log)) {}
  std::uint32_t pid() const override { return 4242; }
  std::expected<std::optional<ChildStatus>, DaemonError> poll() override {
    if (script_.poll_error) return std::unexpected(std::string("No child processes (os error 10)"));
    if (log_->killed) return std::optional<ChildStatus>(ChildStatus{std::nullopt, 9});
    if (script_.polls < 0 || polled_++ < script_.polls) return std::optional<ChildStatus>{};
    return std::optional<ChildStatus>(script_.status);
  }
  void kill_and_wait() override { log_->killed = true; }

 private:
  ChildScript script_;
  std::shared_ptr<ChildLog> log_;
  int polled_ = 0;
};

struct Start {
  std::string exe;
  std::vector<std::string> args;
  milliseconds at;
  std::shared_ptr<ChildLog> log;
  std::string generation() const { return args.at(3); }
  std::string reason() const { return args.at(5); }
};

// Starts scripted brains; sets the stop flag when the script runs out.
class FakeLauncher final : public BrainLauncher {
 public:
  FakeLauncher(FakeClock& clock, std::atomic<bool>& stop) : clock_(clock), stop_(stop) {}
  std::deque<std::optional<ChildScript>> script;  // nullopt: the start fails
  std::vector<Start> starts;

  std::expected<std::unique_ptr<BrainChild>, DaemonError> start(const std::filesystem::path& exe,
                                                                const std::vector<std::string>& args) override {
    auto log = std::make_shared<ChildLog>();
    starts.push_back({exe.string(), args, clock_.elapsed(), log});
    if (script.empty()) {
      stop_ = true;
      return std::make_unique<FakeChild>(ChildScript{-1}, log);
    }
    auto next = script.front();
    script.pop_front();
    if (!next) return std::unexpected(std::string("boom"));
    return std::make_unique<FakeChild>(*next, log);
  }

 private:
  FakeClock& clock_;
  std::atomic<bool>& stop_;
};

// Hooks over memory; a roll back turns the pending record into rolled-back.
class FakeHooks final : public SupervisorHooks {
 public:
  std::optional<AppliedRecord> record;
  std::function<std::optional<std::uint64_t>()> generation = [] { return std::nullopt; };
  std::optional<std::string> exe_hash;
  std::optional<std::string> digest;
  bool stalled = false;
  int clears = 0;
  int asked = 0;
  std::vector<std::uint64_t> applied;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> rollbacks;

  std::optional<AppliedRecord> pending_apply() override { return record; }
  std::optional<std::uint64_t> ready_generation() override {
    ++asked;
    return generation();
  }
  void clear_ready() override { ++clears; }
  void mark_applied(std::uint64_t v) override {
    applied.push_back(v);
    record = AppliedDone{v};
  }
  void roll_back(std::uint64_t q, std::uint64_t r, const std::string& bin, const std::string& why) override {
    rollbacks.emplace_back(q, r, bin);
    reasons.push_back(why);
    record = AppliedRolledBack{q, r, bin};
  }
  std::optional<std::string> ready_exe_hash() override { return exe_hash; }
  std::optional<std::string> staged_artifact_digest(std::uint64_t) override { return digest; }
  bool no_stalled_controller() override {
    ++asked;
    return !stalled;
  }
  std::vector<std::string> reasons;  // each rollback's reason
  std::function<bool()> awaited = [] { return false; };
  bool restart_awaited() override { return awaited(); }
  PendingSwap swap = PendingSwap::Landed;
  PendingSwap pending_swap(const AppliedPending&) override { return swap; }
  bool accepted = true;
  bool accepts_build(const std::filesystem::path&) override { return accepted; }
  // The restarts told, in order: {count, since_ms, last}.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> restarts;
  void note_restarts(std::uint64_t count, std::uint64_t since_ms, const std::string& last) override {
    restarts.emplace_back(count, since_ms, last);
  }
};

struct Rig {
  Rig() {
    launcher = std::make_shared<FakeLauncher>(clock, *stop);
    hooks = std::make_shared<FakeHooks>();
    config.stop = stop;
    config.restart_request = restart;
    config.exe_path = "/usr/bin/kyt";
    config.hooks = hooks;
    config.launcher = launcher;
    config.clock = &clock;
    config.emit = [this](std::string_view l) { lines.emplace_back(l); };
  }
  void run() { supervise_brain(config); }
  std::vector<milliseconds> gaps() const {
    std::vector<milliseconds> out;
    for (std::size_t i = 1; i < launcher->starts.size(); ++i)
      out.push_back(launcher->starts[i].at - launcher->starts[i - 1].at);
    return out;
  }
  bool saw(std::string_view line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

  FakeClock clock;
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  StopFlag restart = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<FakeLauncher> launcher;
  std::shared_ptr<FakeHooks> hooks;
  SupervisorConfig config;
  std::vector<std::string> lines;
};

// The swap installed the candidate at /opt/kyt/kyt and kept the previous
// build beside it; the broker runs /usr/bin/kyt (Rig).
std::string kept(std::uint64_t version) { return fmt::format("/opt/kyt/kyt.old-{}", version); }
AppliedRecord pending(std::uint64_t version, std::optional<std::uint64_t> prior = std::nullopt) {
  return AppliedPending{version, kept(version), 0, prior};
}

// ---- watching and back-off ----

TEST(BrainSupervisor, ShortRunsDoubleTheBackOffUpToAMinute) {
  Rig rig;
  for (int i = 0; i < 7; ++i) rig.launcher->script.push_back(ChildScript{0, {3, 0}});
  rig.run();
  EXPECT_THAT(rig.gaps(), ElementsAre(4s, 8s, 16s, 32s, 60s, 60s, 60s));
  const auto& starts = rig.launcher->starts;
  EXPECT_EQ(starts[0].args,
            (std::vector<std::string>{"daemon", "brain", "--generation", "0", "--start-reason", "cold"}));
  EXPECT_EQ(starts[0].exe, "/usr/bin/kyt");
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_EQ(starts[i].generation(), std::to_string(i));
    EXPECT_EQ(starts[i].reason(), "crash");
  }
  EXPECT_EQ(rig.lines[0], "BRAIN_EXIT: brain child ended (exit code 3) \u2014 respawning");
  EXPECT_EQ(rig.lines[1], "BRAIN_RESTART: supervised respawn in 4s");
  EXPECT_TRUE(starts.back().log->killed);  // stopped while watching: killed
}

// A brain outside a trial starts from the broker's own build while the
// installed one is not accepted (said once), and from the installed one
// again once it is; a trial runs the installed candidate regardless.
TEST(BrainSupervisor, ABuildThisHomeDoesNotAcceptIsNotStarted) {
  Rig rig;
  rig.hooks->accepted = false;
  rig.launcher->script = {ChildScript{0}, ChildScript{0}};
  rig.run();
  ASSERT_EQ(rig.launcher->starts.size(), 3u);
  for (const auto& start : rig.launcher->starts) EXPECT_EQ(start.exe, "/proc/self/exe");
  EXPECT_EQ(std::count_if(rig.lines.begin(), rig.lines.end(),
                          [](const std::string& l) { return l.starts_with("BRAIN_BUILD_REFUSED: /usr/bin/kyt "); }),
            1);

  Rig trial;
  trial.hooks->accepted = false;
  trial.hooks->record = pending(8);
  trial.launcher->script = {ChildScript{0}};
  trial.run();
  EXPECT_EQ(trial.launcher->starts.at(0).exe, "/opt/kyt/kyt");
}

TEST(BrainSupervisor, ALongRunResetsTheBackOff) {
  Rig rig;
  rig.launcher->script = {ChildScript{0}, ChildScript{150}, ChildScript{0}};  // 150 polls = 30 s
  rig.run();
  EXPECT_THAT(rig.gaps(), ElementsAre(4s, 30s + 2s, 4s));
}

TEST(BrainSupervisor, AFailedStartUsesUpAGeneration) {
  Rig rig;
  rig.launcher->script = {std::nullopt, ChildScript{0, {std::nullopt, 9}}};
  rig.run();
  EXPECT_EQ(rig.lines[0], "BRAIN_SPAWN_FAIL: boom");
  EXPECT_EQ(rig.lines[1], "BRAIN_RESTART: supervised respawn in 4s");
  EXPECT_EQ(rig.launcher->starts[1].generation(), "1");
  EXPECT_EQ(rig.launcher->starts[1].reason(), "crash");
  EXPECT_EQ(rig.lines[2], "BRAIN_EXIT: brain child ended (killed by signal 9) \u2014 respawning");
}

TEST(BrainSupervisor, APollFailureCountsAsAnExitWithoutAKill) {
  Rig rig;
  rig.launcher->script = {ChildScript{0, {}, true}};
  rig.run();
  EXPECT_EQ(rig.lines[0], "BRAIN_WAIT_FAIL: No child processes (os error 10)");
  EXPECT_FALSE(rig.launcher->starts[0].log->killed);
}

// Every unplanned end is told with the time of the first of the run and
// how the last brain ended; a brain that stays up ten minutes ends the run.
TEST(BrainSupervisor, ABrainThatKeepsEndingIsToldUntilOneStaysUp) {
  Rig rig;
  rig.config.wall_ms = [&] { return 1000 + static_cast<std::uint64_t>(rig.clock.elapsed().count()); };
  rig.launcher->script = {ChildScript{0}, std::nullopt, ChildScript{3005}};  // 3005 polls: 601 s
  rig.run();
  using Told = std::tuple<std::uint64_t, std::uint64_t, std::string>;
  EXPECT_EQ(rig.hooks->restarts, (std::vector<Told>{{0, 0, ""},
                                                     {1, 1000, "exit code 3"},
                                                     {2, 1000, "could not be started"},
                                                     {0, 0, ""},
                                                     {1, 1000 + 613'000, "exit code 3"}}));
}

TEST(BrainSupervisor, PlannedRestartCyclesAtOnceAsUpdate) {
  Rig rig;
  rig.launcher->script = {ChildScript{0}, ChildScript{-1}};  // one crash to grow the back-off, then a live brain
  int sleeps = 0;
  rig.clock.on_sleep = [&] {
    if (rig.launcher->starts.size() == 2 && ++sleeps == 3) {
      rig.restart->store(true);
      rig.restart->store(true);  // several requests while set: one restart
    }
  };
  rig.run();
  ASSERT_EQ(rig.launcher->starts.size(), 3u);
  EXPECT_TRUE(rig.launcher->starts[1].log->killed);
  EXPECT_EQ(rig.launcher->starts[2].at, rig.launcher->starts[1].at + 3 * 200ms);  // no delay
  EXPECT_EQ(rig.launcher->starts[2].reason(), "update");
  EXPECT_EQ(rig.launcher->starts[2].generation(), "2");
  EXPECT_TRUE(rig.saw("BRAIN_UPDATE_RESTART: planned restart \u2014 cycling brain onto the swapped binary"));
  EXPECT_TRUE(rig.saw("BRAIN_RESTART: planned update respawn (generation 2)"));
  EXPECT_FALSE(rig.restart->load());
}

// A planned restart onto a new build ends a run of restarts: the brains
// that kept ending were of the build it replaces.
TEST(BrainSupervisor, APlannedRestartStartsTheCountOfRestartsAfresh) {
  Rig rig;
  rig.config.wall_ms = [] { return std::uint64_t{5000}; };
  rig.launcher->script = {ChildScript{0}, ChildScript{0}, ChildScript{-1}};
  rig.clock.on_sleep = [&] {
    if (rig.launcher->starts.size() == 3) rig.restart->store(true);
  };
  rig.run();
  ASSERT_GE(rig.launcher->starts.size(), 4u);
  EXPECT_EQ(rig.launcher->starts[3].reason(), "update");
  using Told = std::tuple<std::uint64_t, std::uint64_t, std::string>;
  EXPECT_EQ(rig.hooks->restarts, (std::vector<Told>{{0, 0, ""},
                                                     {1, 5000, "exit code 3"},
                                                     {2, 5000, "exit code 3"},
                                                     {0, 0, ""}}));
}

// A swap that lands while the crashing brain is down (the apply's restart
// request meets no brain) starts the trial of the new build: the count of
// restarts starts afresh with it too.
TEST(BrainSupervisor, ATrialOfANewBuildStartsTheCountOfRestartsAfresh) {
  Rig rig;
  rig.config.wall_ms = [] { return std::uint64_t{5000}; };
  rig.hooks->generation = [] { return std::nullopt; };
  rig.launcher->script = {ChildScript{0}, ChildScript{0}, ChildScript{-1}};
  rig.clock.on_sleep = [&] {
    if (rig.launcher->starts.size() == 2 && !rig.hooks->record) rig.hooks->record = pending(8, 7);
  };
  rig.run();
  ASSERT_GE(rig.launcher->starts.size(), 3u);
  using Told = std::tuple<std::uint64_t, std::uint64_t, std::string>;
  ASSERT_GE(rig.hooks->restarts.size(), 4u);
  EXPECT_EQ(rig.hooks->restarts[2], (Told{2, 5000, "exit code 3"}));
  EXPECT_EQ(rig.hooks->restarts[3], (Told{0, 0, ""}));
}

// A swap that landed while a brain of the previous build runs, with no
// restart asked for (the apply ended first): the supervisor finds it on two
// looks a second apart and cycles the brain into the trial of the installed
// build. A pending record whose swap did not land cycles nothing.
TEST(BrainSupervisor, ALandedSwapNobodyAskedToTryCyclesTheBrainIntoItsTrial) {
  for (const PendingSwap swap : {PendingSwap::Landed, PendingSwap::CutShort}) {
    SCOPED_TRACE(swap == PendingSwap::Landed ? "landed" : "cut short");
    Rig rig;
    rig.hooks->swap = swap;
    rig.launcher->script = {ChildScript{-1}, ChildScript{-1}};
    rig.clock.on_sleep = [&] {
      if (rig.clock.elapsed() == 5s) rig.hooks->record = pending(7);
      if (rig.clock.elapsed() >= 20s) rig.stop->store(true);
    };
    rig.run();
    if (swap == PendingSwap::CutShort) {
      EXPECT_EQ(rig.launcher->starts.size(), 1u);
      continue;
    }
    ASSERT_GE(rig.launcher->starts.size(), 2u);
    EXPECT_TRUE(rig.launcher->starts[0].log->killed);
    EXPECT_LE(rig.launcher->starts[1].at, 7s);
    EXPECT_EQ(rig.launcher->starts[1].exe, "/opt/kyt/kyt");  // the installed candidate
    EXPECT_EQ(rig.launcher->starts[1].reason(), "update");
    EXPECT_TRUE(rig.saw("BRAIN_UPDATE_RESTART: an installed update waits for its trial (the apply that swapped it "
                        "ended before asking) \u2014 cycling brain onto the swapped binary"));
    EXPECT_GE(rig.hooks->clears, 1);  // the trial's ready marker was cleared
  }
}

// A trial whose promotion could not be recorded (the record stays pending):
// the promoted brain is not cycled into the same trial again.
TEST(BrainSupervisor, ASwapAlreadyTriedIsNotTriedAgain) {
  Rig rig;
  rig.hooks->record = pending(7);
  rig.hooks->generation = [] { return std::optional<std::uint64_t>(0); };
  rig.launcher->script = {ChildScript{-1}};
  rig.clock.on_sleep = [&] {
    rig.hooks->record = pending(7);  // mark_applied wrote nothing
    if (rig.clock.elapsed() >= 20s) rig.stop->store(true);
  };
  rig.run();
  EXPECT_EQ(rig.launcher->starts.size(), 1u);
  EXPECT_EQ(rig.hooks->applied, (std::vector<std::uint64_t>{7}));
}

TEST(BrainSupervisor, StopDuringBackOffStartsNothingMore) {
  Rig rig;
  rig.launcher->script = {ChildScript{0}, ChildScript{0}};
  rig.clock.on_sleep = [&] {
    if (rig.clock.elapsed() >= 1s) rig.stop->store(true);
  };
  rig.run();
  EXPECT_EQ(rig.launcher->starts.size(), 1u);
  EXPECT_EQ(rig.clock.elapsed(), 1s);  // returned within one 200 ms slice
}

// ---- trials ----

TEST(BrainSupervisorTrial, ReadyWithMatchingBytesIsPromoted) {
  Rig rig;
  rig.hooks->record = pending(7);
  rig.hooks->digest = "aa";
  rig.hooks->exe_hash = "aa";
  int polls = 0;
  rig.hooks->generation = [&]() -> std::optional<std::uint64_t> {
    return ++polls > 3 ? std::optional<std::uint64_t>(0) : std::optional<std::uint64_t>(99);  // a stale file first
  };
  rig.launcher->script = {ChildScript{-1}};
  rig.clock.on_sleep = [&] {
    if (rig.clock.elapsed() >= 10s) rig.stop->store(true);
  };
  rig.run();
  EXPECT_EQ(rig.hooks->clears, 1);
  EXPECT_EQ(rig.hooks->applied, std::vector<std::uint64_t>{7});
  EXPECT_TRUE(rig.saw("BRAIN_PROMOTED: candidate v7 signalled ready (generation 0) \u2014 swap accepted"));
  EXPECT_EQ(rig.launcher->starts.size(), 1u);  // the same child goes on being watched
  EXPECT_TRUE(rig.launcher->starts[0].log->killed);
}

TEST(BrainSupervisorTrial, CaseDifferingHashIsRejectedAndRolledBack) {
  Rig rig;
  rig.hooks->record = pending(7);
  rig.hooks->digest = "aa";
  rig.hooks->exe_hash = "AA";
  rig.hooks->generation = [] { return std::optional<std::uint64_t>(0); };
  rig.launcher->script = {ChildScript{-1}};
  rig.run();
  EXPECT_TRUE(
      rig.saw("BRAIN_PROMOTE_REJECTED: candidate v7 ready but running the WRONG bytes (generation 0) "
              "\u2014 rolling back (KH 6.11)"));
  EXPECT_TRUE(
      rig.saw("BRAIN_ROLLBACK: update v7 failed readiness \u2014 rolling back to the build installed before it "
              "(/opt/kyt/kyt.old-7), quarantining v7"));
  EXPECT_EQ(rig.hooks->rollbacks[0], std::make_tuple(7ull, 0ull, kept(7)));  // no version it never had
  ASSERT_EQ(rig.launcher->starts.size(), 2u);
  EXPECT_TRUE(rig.launcher->starts[0].log->killed);
  EXPECT_EQ(rig.launcher->starts[0].exe, "/opt/kyt/kyt");  // the candidate the swap installed
  EXPECT_EQ(rig.launcher->starts[1].exe, "/opt/kyt/kyt");  // the previous build, restored there; no trial
  EXPECT_EQ(rig.launcher->starts[1].at, rig.launcher->starts[0].at);
  EXPECT_EQ(rig.launcher->starts[1].generation(), "1");
  EXPECT_EQ(rig.hooks->clears, 1);
}

TEST(BrainSupervisorTrial, ThreeEarlyExitsRollBackOnTheThird) {
  Rig rig;
  rig.hooks->record = pending(0);  // no prior: rolls back to v0, not below
  rig.launcher->script = {ChildScript{0}, ChildScript{0}, ChildScript{0}};
  rig.run();
  EXPECT_THAT(rig.gaps(), ElementsAre(4s, 8s, 2s));
  EXPECT_TRUE(rig.saw("BRAIN_TRIAL_EXIT: candidate exited pre-ready (1/3)"));
  EXPECT_TRUE(rig.saw("BRAIN_TRIAL_EXIT: candidate exited pre-ready (3/3)"));
  EXPECT_EQ(rig.hooks->rollbacks.size(), 1u);
  EXPECT_EQ(std::get<1>(rig.hooks->rollbacks[0]), 0u);
  for (const auto& l : rig.lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("BRAIN_RESTART")));
  EXPECT_EQ(rig.launcher->starts[3].exe, "/opt/kyt/kyt");
  EXPECT_EQ(rig.hooks->clears, 3);
}

// After a rollback the next brain waits while the apply that started the
// daemon on the new build is about to restart it (at most 20 s); a brain
// that is no rollback's successor never waits.
TEST(BrainSupervisorTrial, AfterARollbackTheNextBrainWaitsForTheAwaitedRestart) {
  for (const int awaited_polls : {25, 1000}) {
    SCOPED_TRACE(awaited_polls);
    Rig rig;
    rig.hooks->record = pending(7, 6);
    rig.launcher->script = {ChildScript{0}, ChildScript{0}, ChildScript{0}, ChildScript{0}};
    int asked = 0;
    rig.hooks->awaited = [&] { return ++asked <= awaited_polls; };
    rig.run();
    const milliseconds wait = awaited_polls == 25 ? milliseconds(5000) : milliseconds(20'000);
    EXPECT_THAT(rig.gaps(), ElementsAre(4s, 8s, 2s + wait, 4s));
    EXPECT_EQ(rig.hooks->rollbacks.size(), 1u);
  }
}

// A candidate that cannot be started at all (a build for another platform)
// uses up the trial like one that exits before it is ready: mixed with an
// early exit, the third failure rolls back and the previous build starts.
TEST(BrainSupervisorTrial, CandidatesThatCannotStartCountAgainstTheTrial) {
  Rig rig;
  rig.hooks->record = pending(7, 6);
  rig.launcher->script = {std::nullopt, ChildScript{0}, std::nullopt};
  rig.run();
  EXPECT_THAT(rig.gaps(), ElementsAre(4s, 8s, 2s));
  EXPECT_EQ(rig.hooks->rollbacks, (std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>{
                                      {7, 6, kept(7)}}));
  EXPECT_TRUE(rig.saw("BRAIN_TRIAL_EXIT: candidate could not be started (1/3)"));
  EXPECT_TRUE(rig.saw("BRAIN_TRIAL_EXIT: candidate exited pre-ready (2/3)"));
  EXPECT_TRUE(rig.saw("BRAIN_TRIAL_EXIT: candidate could not be started (3/3)"));
  const auto& starts = rig.launcher->starts;
  ASSERT_EQ(starts.size(), 4u);
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i].generation(), std::to_string(i));
  EXPECT_EQ(rig.hooks->clears, 3);  // the fourth start is no trial
}

// A pending record whose rollback already put the previous build back (the
// record could not be written then): no trial for a build that is not
// installed; the rollback is recorded and the brain starts as usual.
TEST(BrainSupervisorTrial, NoTrialForABuildThatIsNoLongerInstalled) {
  Rig rig;
  rig.hooks->record = pending(7, 6);
  rig.hooks->swap = PendingSwap::Undone;
  rig.run();
  EXPECT_EQ(rig.hooks->clears, 0);
  EXPECT_EQ(rig.hooks->rollbacks, (std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>{
                                      {7, 6, kept(7)}}));
  EXPECT_EQ(rig.lines.at(0),
            "BRAIN_TRIAL_SKIPPED: update v7 is no longer installed (its rollback put the previous build back) \u2014 "
            "recording the rollback");
  ASSERT_EQ(rig.launcher->starts.size(), 1u);
  EXPECT_EQ(rig.launcher->starts[0].exe, "/opt/kyt/kyt");
  EXPECT_EQ(rig.launcher->starts[0].reason(), "cold");
}

TEST(BrainSupervisorTrial, NeverReadyTimesOutAndRollsBack) {
  Rig rig;
  rig.hooks->record = pending(7, 5);
  rig.launcher->script = {ChildScript{-1}};
  rig.run();
  EXPECT_TRUE(rig.saw("BRAIN_TRIAL_TIMEOUT: candidate alive but never ready \u2014 killing before rollback"));
  EXPECT_TRUE(rig.launcher->starts[0].log->killed);
  EXPECT_EQ(rig.hooks->rollbacks[0], std::make_tuple(7ull, 5ull, kept(7)));
  EXPECT_TRUE(rig.saw("BRAIN_ROLLBACK: update v7 failed readiness \u2014 rolling back to v5 (/opt/kyt/kyt.old-7), "
                      "quarantining v7"));
  EXPECT_EQ(rig.launcher->starts[1].at, 30s);
}

TEST(BrainSupervisorTrial, MissingHashesPromoteUnverified) {
  for (bool digest_present : {false, true}) {
    Rig rig;
    rig.hooks->record = pending(4);
    if (digest_present) rig.hooks->digest = "aa";
    rig.hooks->generation = [] { return std::optional<std::uint64_t>(0); };
    rig.launcher->script = {ChildScript{-1}};
    rig.clock.on_sleep = [&] { rig.stop->store(true); };
    rig.run();
    EXPECT_EQ(rig.lines[0], digest_present ? "PROMOTE_BYTES_UNVERIFIED:4:ready-hash-absent"
                                           : "PROMOTE_BYTES_UNVERIFIED:4:artifact-hash-absent");
    EXPECT_EQ(rig.hooks->applied, std::vector<std::uint64_t>{4});
  }
}

TEST(BrainSupervisorTrial, StopDuringTrialKillsAndLeavesTheRecord) {
  Rig rig;
  rig.hooks->record = pending(7);
  rig.launcher->script = {ChildScript{-1}};
  rig.clock.on_sleep = [&] { rig.stop->store(true); };
  rig.run();
  EXPECT_TRUE(rig.launcher->starts[0].log->killed);
  EXPECT_TRUE(rig.hooks->applied.empty());
  EXPECT_TRUE(rig.hooks->rollbacks.empty());
}

TEST(BrainSupervisorTrial, WaitEndsOnlyByCheckDeadlineOrStopOnceMatched) {
  FakeClock clock;
  FakeHooks hooks;
  std::atomic<bool> stop{true};
  auto log = std::make_shared<ChildLog>();
  FakeChild exited(ChildScript{0}, log);
  EXPECT_EQ(await_trial_ready(exited, 1, 30s, hooks, stop, clock, {}), TrialOutcome::Stopped);
  EXPECT_EQ(hooks.asked, 0);

  stop = false;
  hooks.generation = [] { return std::optional<std::uint64_t>(1); };
  hooks.stalled = true;  // matched, but a controller is stalled: the exit is not looked at
  EXPECT_EQ(await_trial_ready(exited, 1, 30s, hooks, stop, clock, {}), TrialOutcome::TimedOut);
  hooks.generation = [] { return std::optional<std::uint64_t>(2); };
  EXPECT_EQ(await_trial_ready(exited, 1, 30s, hooks, stop, clock, {}), TrialOutcome::ExitedPreReady);
}

TEST(BrainSupervisor, StatusTexts) {
  EXPECT_EQ(child_status_text({0, 0}), "exit code 0");
  EXPECT_EQ(child_status_text({1, 0}), "exit code 1");
  EXPECT_EQ(child_status_text({static_cast<int>(0xC0000005u), 0}), "exit code 0xc0000005");
  EXPECT_EQ(child_status_text({std::nullopt, 9}), "killed by signal 9");
}

// ---- real processes ----

TEST(BrainProcess, LaunchesInItsOwnGroupAndReportsTheExit) {
  kyt::testing::TempDir dir;
  const auto script = dir.write("brain.sh", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\nexit 3\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto launcher = process_brain_launcher();
  auto child = launcher->start(script, {"daemon", "brain", "--generation", "4", "--start-reason", "crash"});
  ASSERT_TRUE(child) << child.error();
  std::optional<ChildStatus> status;
  while (!status) {
    auto polled = (*child)->poll();
    ASSERT_TRUE(polled);
    status = *polled;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(*status, (ChildStatus{3, 0}));
  EXPECT_EQ(kyt::testing::read_file(dir / "args"), "daemon brain --generation 4 --start-reason crash\n");

  auto missing = launcher->start(dir / "nope", {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("No such file or directory"));
}

TEST(BrainProcess, DiesWithTheThreadThatStartedItAndCanBeKilled) {
  auto launcher = process_brain_launcher();
  std::unique_ptr<BrainChild> orphan;
  std::thread([&] {
    auto child = launcher->start("/bin/sleep", {"60"});
    ASSERT_TRUE(child);
    orphan = std::move(*child);
  }).join();
  std::optional<ChildStatus> status;
  while (!status) {
    auto polled = orphan->poll();
    ASSERT_TRUE(polled);
    status = *polled;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(*status, (ChildStatus{std::nullopt, SIGKILL}));

  auto child = launcher->start("/bin/sleep", {"60"});
  ASSERT_TRUE(child);
  const auto pid = (*child)->pid();
  EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
  (*child)->kill_and_wait();
  EXPECT_FALSE(platform::pid_alive(pid));
}

TEST(BrainProcess, ReapJobEndsTheWholeGroup) {
  kyt::testing::TempDir dir;
  const auto script = dir.write("tree.sh", "#!/bin/sh\nsleep 60 &\necho $! > \"$(dirname \"$0\")/grandchild\"\nwait\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto job = create_brain_reap_job();
  auto child = process_brain_launcher()->start(script, {});
  ASSERT_TRUE(child);
  job->enroll((*child)->pid());
  std::string grandchild;
  while (grandchild.empty() || grandchild.back() != '\n') {
    grandchild = kyt::testing::read_file(dir / "grandchild");
    std::this_thread::sleep_for(5ms);
  }
  const auto gpid = static_cast<platform::Pid>(std::stoul(grandchild));
  job->terminate();
  (*child)->kill_and_wait();
  for (int i = 0; i < 400 && platform::pid_alive(gpid); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(platform::pid_alive(gpid));
  EXPECT_TRUE(job->groups().empty());
}

TEST(BrainProcess, SupervisorDrivesARealChild) {
  kyt::testing::TempDir dir;
  const auto script = dir.write("brain.sh", "#!/bin/sh\necho \"$4 $6\" >> \"$(dirname \"$0\")/runs\"\nexit 1\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  FakeClock clock;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  SupervisorConfig config;
  config.stop = stop;
  config.restart_request = std::make_shared<std::atomic<bool>>(false);
  config.exe_path = script;
  config.job = create_brain_reap_job();
  config.hooks = std::make_shared<FakeHooks>();
  config.launcher = process_brain_launcher();
  config.clock = &clock;
  std::vector<std::string> lines;
  config.emit = [&](std::string_view l) {
    lines.emplace_back(l);
    if (std::count_if(lines.begin(), lines.end(), [](const auto& x) { return x.starts_with("BRAIN_EXIT"); }) == 3) {
      stop->store(true);
    }
  };
  // Virtual sleeps pass at once; let the real child get on meanwhile.
  clock.on_sleep = [] { std::this_thread::sleep_for(1ms); };
  supervise_brain(config);
  EXPECT_EQ(kyt::testing::read_file(dir / "runs"), "0 cold\n1 crash\n2 crash\n");
  EXPECT_EQ(lines[0], "BRAIN_EXIT: brain child ended (exit code 1) \u2014 respawning");
}

}  // namespace
}  // namespace kyt::daemon
