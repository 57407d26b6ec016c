/*
 * Checks the watchers with fake clocks and recorded output where possible, and with real processes
 * and threads where the behaviour depends on them. The watchdog is tested first with scripted
 * answers and then with a forked parent that is killed. The ticker runs on FakeTicker, whose time
 * moves in its sleep, so exact lines and sleep counts can be compared. The probe tests use real
 * threads with long ceilings, except where a timeout is wanted.
 */
#include "kyt-remote/cli_watchers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "kyt-platform/process_facts.h"

namespace kyt::remote {
namespace {

using namespace std::chrono_literals;

TEST(FirewallHint, NothingOnThisPlatform) { EXPECT_EQ(firewall_rule_hint(), std::nullopt); }

TEST(ListenWatchdog, ChecksEveryTwoSecondsAndExitsThreeOnceTheParentIsGone) {
  // Three checks answer alive and the fourth does not. A sleep comes before each check, which
  // gives four sleeps.
  int alive_answers = 3;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> lines;
  std::optional<int> exit_code;
  WatchdogDeps deps;
  deps.parent_alive = [&] { return alive_answers-- > 0; };
  deps.sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };
  deps.emit = [&](std::string_view line) { lines.emplace_back(line); };
  // Returns instead of ending the process, so the watchdog returns as well and the test can go on.
  deps.exit_process = [&](int code) { exit_code = code; };
  listen_parent_watchdog("bob", 4242, deps);
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, 2s));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "LISTEN_ORPHAN_EXIT:bob: parent pid 4242 is gone — exiting the orphaned listener so the perch flips "
            "OFFLINE (its recorded pid dies) and dead-owner rebind unblocks [REQ-HAZARD-LISTEN-ORPHAN]");
  EXPECT_EQ(exit_code, 3);
}

// A real parent process: the listener (a forked child running the watchdog
// with the real liveness check) ends with exit code 3 once the parent dies.
TEST(ListenWatchdog, RealParentDeathEndsTheListener) {
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // Stands in for the parent and just waits for the signal.
    pause();
    _exit(0);
  }
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  // The listener is a sibling of the watched process, not its child, so the pid passed in is what
  // links the two.
  const pid_t listener = fork();
  ASSERT_GE(listener, 0);
  if (listener == 0) {
    close(err_pipe[0]);
    WatchdogDeps deps = default_watchdog_deps(static_cast<std::uint32_t>(parent));
    // Shortens the two-second wait; the liveness check stays the real one.
    deps.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(20ms); };
    deps.emit = [&](std::string_view line) {
      std::string text(line);
      text.push_back('\n');
      (void)!write(err_pipe[1], text.data(), text.size());
    };
    listen_parent_watchdog("bob", static_cast<std::uint32_t>(parent), deps);
    // Reached if the watchdog returns without exiting; 99 cannot be confused with the expected 3.
    _exit(99);
  }
  // The test's own write end has to be closed, or the read loop below would never see the end of
  // the pipe.
  close(err_pipe[1]);
  kill(parent, SIGKILL);
  int status = 0;
  // Reaped before waiting for the listener: a killed child keeps its pid as a zombie until it is
  // waited for, and could still look alive.
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  ASSERT_EQ(waitpid(listener, &status, 0), listener);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  std::string err;
  char buf[512];
  // The listener has already ended, so this drains what the pipe buffered and stops at end of
  // file.
  for (ssize_t n; (n = read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  close(err_pipe[0]);
  EXPECT_EQ(err.rfind("LISTEN_ORPHAN_EXIT:bob: parent pid " + std::to_string(parent) + " is gone — ", 0), 0u) << err;
}

TEST(ListenWatchdog, AReusedPidIsNotTheParent) {
  const auto self = static_cast<std::uint32_t>(getpid());
  EXPECT_TRUE(default_watchdog_deps(self).parent_alive());
  const auto started = platform::process_start_ticks(static_cast<platform::Pid>(self));
  ASSERT_TRUE(started);
  EXPECT_TRUE(parent_still_alive(self, started));
  EXPECT_FALSE(parent_still_alive(self, *started + 1));  // same id, another start: a later process
}

// A clock that moves only when the ticker sleeps.
struct FakeTicker {
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  std::vector<std::string> lines;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  // Zero never matches, since the count is incremented before it is compared.
  int done_after_sleeps = 0;

  // The callbacks hold this object's address, so it must outlive the returned deps and stay where
  // it is.
  TickerDeps deps() {
    return TickerDeps{[this] { return now; },
                      [this](std::chrono::milliseconds d) {
                        now += d;
                        if (++sleeps == done_after_sleeps) done->store(true);
                      },
                      [this](std::string_view line) { lines.emplace_back(line); }};
  }
};

TEST(JoinSearchTicker, OneLineEveryThreeSecondsUntilDone) {
  struct Case {
    int done_after_sleeps;
    std::vector<std::string> lines;
  };
  // Lines are due after sleeps 12 and 24. With 13, the first line is printed at 3 s and the next
  // sleep sets the flag; with 30, two lines appear before the flag stops the third round.
  const std::vector<Case> cases = {
      {11, {}},
      {12, {}},  // set during the twelfth sleep: seen before the line
      {13, {"  …still searching (3s elapsed, ~75s deadline) — Ctrl-C to stop"}},
      {30,
       {"  …still searching (3s elapsed, ~75s deadline) — Ctrl-C to stop",
        "  …still searching (6s elapsed, ~75s deadline) — Ctrl-C to stop"}},
  };
  for (const Case& c : cases) {
    FakeTicker t;
    t.done_after_sleeps = c.done_after_sleeps;
    join_search_ticker(t.done, t.deps());
    EXPECT_EQ(t.lines, c.lines) << c.done_after_sleeps;
    // No sleep follows the one that set the flag.
    EXPECT_EQ(t.sleeps, c.done_after_sleeps);
  }
}

TEST(ProbeWorkers, AnswerWithinTheCeilingElseTheDefault) {
  // The default is the opposite of the probe's answer in both checks, so falling back to it would
  // fail them.
  EXPECT_TRUE(probe_node_within([] { return true; }, 10s, false));
  EXPECT_FALSE(probe_node_within([] { return false; }, 10s, true));
  // Held by shared pointer because the probe thread outlives the call that timed out and may still
  // read it when the test ends.
  auto release = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(probe_node_within(
      [release] {
        while (!release->load()) std::this_thread::sleep_for(5ms);
        return false;
      },
      50ms, true));
  // Lets the abandoned probe leave its loop.
  release->store(true);
}

TEST(ProbeWorkers, BatchPositionsContinueAcrossBatches) {
  auto context = std::make_shared<ProbeContext>();
  context->probe = [](const ProbeNode& node) { return node.label == "up"; };
  std::vector<ProbeNode> nodes;
  for (int i = 0; i < 20; ++i) nodes.push_back({std::string(64, 'a'), i % 3 == 0 ? "up" : "down"});
  std::vector<std::pair<std::size_t, std::future<bool>>> workers;
  for (std::size_t first = 0; first < nodes.size(); first += kProbeBatch) {
    // The last batch is cut to what is left: 20 nodes make a batch of 16 from position 0 and one
    // of 4 from position 16.
    std::vector<ProbeNode> batch(nodes.begin() + static_cast<long>(first),
                                 nodes.begin() + static_cast<long>(std::min(first + kProbeBatch, nodes.size())));
    spawn_probe_batch(batch, context, 10s, first, workers);
  }
  ASSERT_EQ(workers.size(), 20u);
  for (std::size_t i = 0; i < workers.size(); ++i) {
    // The positions run from 0 to 19 without a restart at the second batch.
    EXPECT_EQ(workers[i].first, i);
    EXPECT_EQ(workers[i].second.get(), i % 3 == 0) << i;
  }
}

}  // namespace
}  // namespace kyt::remote
