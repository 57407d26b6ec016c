// A program hosted on A and attached from B while processes die under it:
// the hosted program killed -9 ends the attach with its closing line and
// leaves no live session behind, and a fresh run attaches again; A's broker
// killed -9 mid-attach and started again puts the attach into its reconnect
// window, from which it carries on with the new session or ends with its
// closing line, and a new attach reaches the endpoint; an attach killed
// before A served it never takes control from the one made after it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>
#include <iostream>
#include <optional>
#include <thread>
#include <fstream>

#include "e2e/paired_homes_test_support.h"
#include "kyt-blackbox/tmux_pane_test_support.h"
#include "kyt-platform/process_facts.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::PairedHomes;
using testing::TmuxPane;
using namespace std::chrono_literals;

// The broker of `home` (daemon.pid), 0 when none runs.
platform::Pid broker_of(const testing::DaemonHome& home) {
  const std::string text = testing::read_file(home.env.kyt_home() / "daemon.pid");
  const auto pid = static_cast<platform::Pid>(std::strtoul(text.c_str(), nullptr, 10));
  return pid != 0 && platform::pid_alive(pid) ? pid : 0;
}

// The hosted program: the `cat` the adapter's script became, under A's broker.
platform::Pid hosted_cat(const testing::DaemonHome& home) {
  const platform::Pid broker = broker_of(home);
  if (broker == 0) return 0;
  for (platform::Pid child : platform::descendant_pids(broker)) {
    const std::string cmdline = testing::read_file("/proc/" + std::to_string(child) + "/cmdline");
    if (cmdline == std::string("cat\0", 4)) return child;
  }
  return 0;
}

TEST(FaultsAttachE2e, KilledProgramAndKilledBrokerEndOrResumeTheAttachCleanly) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "k");
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];

  ASSERT_NO_FATAL_FAILURE(testing::add_catter_adapter(a));
  const auto run_e1 = [&] {
    auto run = a.run({"endpoint", "run", "--adapter", "catter", "--id", "e1", "--start"});
    EXPECT_TRUE(run.exited_with(0)) << run.describe() << a.log();
    EXPECT_TRUE(run.err.ends_with("ENDPOINT_RUN_STARTED:e1 (attach with kyt rc e1)\n")) << run.err;
  };
  run_e1();
  ASSERT_TRUE(eventually([&] {
    return testing::read_file(b.registry_dir() / "lab.json").find("\"e1\"") != std::string::npos;
  })) << nodes.logs();

  // 1. The hosted program dies under the attach: it ends with its closing line.
  {
    TmuxPane control(testing::rc_command_line(b, {"e1"}));
    ASSERT_TRUE(control.wait_for("ready e1")) << control.last << nodes.logs();
    control.type("first");
    control.keys({"Enter"});
    ASSERT_TRUE(control.wait_for("first\nfirst")) << control.last;
    const platform::Pid cat = hosted_cat(a);
    ASSERT_NE(cat, 0) << "no hosted program under A's broker";
    ::kill(cat, SIGKILL);
    ASSERT_TRUE(control.wait_for("[exit 0]", 60s)) << control.last << nodes.logs();
    // A program killed by signal 9 reports 128 + 9, as a shell does.
    EXPECT_EQ(control.screen(), "ready e1\nfirst\nfirst\n\n[session 'e1' ended (killed by signal 9)]\n[exit 0]\n");
  }
  // No live session is left for it: a new attach says so, and a new run of
  // the endpoint attaches again with a fresh screen.
  {
    TmuxPane none(testing::rc_command_line(b, {"e1"}));
    ASSERT_TRUE(none.wait_for("[exit 1]", 60s)) << none.last << nodes.logs();
    EXPECT_NE(none.screen().find("RC_FAIL:e1: attach to 'e1' on alpha refused: no live session here"),
              std::string::npos)
        << none.screen();
  }
  run_e1();
  {
    TmuxPane again(testing::rc_command_line(b, {"e1"}));
    ASSERT_TRUE(again.wait_for("ready e1")) << again.last << nodes.logs();
    EXPECT_EQ(again.screen().find("first"), std::string::npos) << again.screen();

    // 2. A's broker dies mid-attach, its hosted program with it, and A's
    // daemon starts again on its port with its key. B's connection to the
    // old broker is reset by the new one and the attach looks for e1 again
    // in its reconnect window: when e1 is back already it carries on with
    // the new session, else it ends with its closing line; either way a new
    // attach reaches e1 once it runs.
    again.type("before");
    again.keys({"Enter"});
    ASSERT_TRUE(again.wait_for("before\nbefore")) << again.last;
    const platform::Pid broker = broker_of(a);
    const auto killed_at = std::chrono::steady_clock::now();
    platform::kill_process_tree(broker);
    ASSERT_TRUE(eventually([&] { return !platform::pid_alive(broker); }));
    ASSERT_NO_FATAL_FAILURE(nodes.start(0));
    std::string seen;
    const auto fresh = [&] {
      seen = again.screen();
      return seen.find("before") == std::string::npos && seen.find("ready e1") != std::string::npos;
    };
    const auto settled = [&] { return fresh() || seen.find("[exit ") != std::string::npos; };
    for (const auto until = killed_at + 120s; !settled() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(settled()) << seen << nodes.logs();
    std::cerr << "E2E: the attach " << (fresh() ? "carried on with the new session " : "ended ")
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at).count()
              << " ms after the broker was killed\n";
    std::optional<TmuxPane> next;
    TmuxPane* live = &again;
    if (!fresh()) {
      EXPECT_TRUE(seen.ends_with("RC_FAIL:e1: attach to 'e1' on alpha refused: no live session here\n[exit 1]\n") ||
                  seen.ends_with("RC_FAIL:e1: no live session for 'e1' on alpha — it may have ended, or the registry "
                                 "row is stale\n[exit 1]\n"))
          << seen;
      auto run = a.run({"endpoint", "run", "--adapter", "catter", "--id", "e1", "--start"});
      EXPECT_TRUE(run.exited_with(0)) << run.describe();
      next.emplace(testing::rc_command_line(b, {"e1"}));
      live = &*next;
      ASSERT_TRUE(live->wait_for("ready e1")) << live->last << nodes.logs();
      EXPECT_EQ(live->screen().find("before"), std::string::npos) << live->screen();
    }
    live->type("second");
    live->keys({"Enter"});
    ASSERT_TRUE(live->wait_for("second\nsecond")) << live->last << nodes.logs();
    live->keys({"C-b", "d"});
    ASSERT_TRUE(live->wait_for("[exit 0]")) << live->last;
    EXPECT_NE(live->screen().find("[detached — 'e1' still running]"), std::string::npos) << live->screen();
  }
  // The daemons serve: both answer their status.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(nodes.run(i, {"daemon", "status"}).exited_with(0));
}

// The `kyt` of `pane` whose command line holds `word`, 0 when none runs.
platform::Pid kyt_in_pane(TmuxPane& pane, const std::string& word) {
  const auto shell = static_cast<platform::Pid>(std::stoul(pane.format("#{pane_pid}")));
  for (platform::Pid child : platform::descendant_pids(shell))
    if (testing::read_file("/proc/" + std::to_string(child) + "/cmdline").find(word) != std::string::npos) return child;
  return 0;
}

// The brain under `home`'s broker, 0 when none runs.
platform::Pid brain_of(const testing::DaemonHome& home) {
  const platform::Pid broker = broker_of(home);
  if (broker == 0) return 0;
  for (platform::Pid child : platform::descendant_pids(broker))
    if (testing::read_file("/proc/" + std::to_string(child) + "/cmdline").find(std::string("daemon\0brain\0", 13)) !=
        std::string::npos)
      return child;
  return 0;
}

// Attaches from B whose streams wait at A to be served (A's brain held
// still): the first one's rc is killed once it sent its request, the next
// one's waits on. Once A's brain goes on, the attach that ended joins
// nothing: the live one controls the program however the two were served,
// and is never told it was taken over, every round.
TEST(FaultsAttachE2e, AnAttachKilledBeforeItsNodeServedItNeverTakesControl) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "q");
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  ASSERT_NO_FATAL_FAILURE(testing::add_catter_adapter(a));
  ASSERT_NO_FATAL_FAILURE(testing::run_listed_on(nodes, a, b, "catter", "ep1"));
  // rc asks for mouse reports once its attach request went out.
  const auto requested = [](TmuxPane& pane) {
    return eventually([&] { return pane.format("#{mouse_standard_flag}") == "1"; }, 30s);
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const platform::Pid brain = brain_of(a);
    ASSERT_NE(brain, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(brain), SIGSTOP), 0);
    TmuxPane left(testing::rc_command_line(b, {"ep1@alpha"}));
    std::optional<TmuxPane> live;
    platform::Pid rc = 0;
    if (requested(left)) rc = kyt_in_pane(left, std::string("rc\0ep1@alpha", 13));
    if (rc != 0) {
      ::kill(static_cast<pid_t>(rc), SIGKILL);
      EXPECT_TRUE(left.wait_for("[exit ", 30s)) << left.last;
      live.emplace(testing::rc_command_line(b, {"ep1@alpha"}));
      EXPECT_TRUE(requested(*live)) << live->screen();
    }
    ::kill(static_cast<pid_t>(brain), SIGCONT);
    ASSERT_NE(rc, 0) << left.screen() << nodes.logs();
    ASSERT_TRUE(live->wait_for("ready ep1")) << live->last << nodes.logs();
    for (const std::string& text : {"one" + std::to_string(round), "two" + std::to_string(round)}) {
      live->type(text);
      live->keys({"Enter"});
      ASSERT_TRUE(live->wait_for(text + "\n" + text, 30s)) << live->last << nodes.logs();
    }
    EXPECT_EQ(live->screen().find("displaced"), std::string::npos) << live->screen();
    live->keys({"C-b", "d"});
    ASSERT_TRUE(live->wait_for("[exit 0]")) << live->last;
  }
}

// A viewer whose hosting node is cut off: once the connection is found
// severed, the reconnect window counts real seconds however long each
// attempt waits on the silent node, ends on time, and the attach fails with
// exit 1, saying the node did not answer.
TEST(FaultsAttachE2e, AViewerCutOffFromItsNodeCountsRealSecondsAndFails) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "s");
  if (!nodes.namespaced()) GTEST_SKIP() << "a link can be cut only between network namespaces";
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  ASSERT_NO_FATAL_FAILURE(testing::add_catter_adapter(a));
  ASSERT_NO_FATAL_FAILURE(testing::run_listed_on(nodes, a, b, "catter", "t1"));

  TmuxPane viewer(testing::rc_command_line(b, {"t1@alpha", "--view"}));
  ASSERT_TRUE(viewer.wait_for("ready t1")) << viewer.last << nodes.logs();
  ASSERT_TRUE(nodes.cut(0));

  // The seconds the status showed, each with when it was first seen.
  const std::regex status("Reconnecting to alpha… ([0-9]+)s");
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> shown;
  std::string seen;
  for (const auto until = std::chrono::steady_clock::now() + 170s; std::chrono::steady_clock::now() < until;) {
    seen = viewer.screen();
    if (seen.find("[exit ") != std::string::npos) break;
    std::smatch m;
    if (std::regex_search(seen, m, status)) {
      const int secs = std::stoi(m[1].str());
      if (shown.empty() || shown.back().second != secs) shown.emplace_back(std::chrono::steady_clock::now(), secs);
    }
    std::this_thread::sleep_for(100ms);
  }
  const auto ended = std::chrono::steady_clock::now();
  (void)nodes.heal(0);
  ASSERT_NE(seen.find("[exit "), std::string::npos) << seen << nodes.logs();
  EXPECT_TRUE(seen.ends_with("[exit 1]\n")) << seen;
  // Noticed at the transport's idle timeout, the loss names how long alpha
  // had been silent, so the line covers all the time the attach waited.
  EXPECT_TRUE(std::regex_search(seen, std::regex("RC_FAIL:t1@alpha: the connection was severed \\(nothing had come "
                                                 "from alpha for [0-9]+s\\) and reconnecting to 't1@alpha' didn't "
                                                 "succeed within 30s — ")))
      << seen;
  ASSERT_FALSE(shown.empty()) << seen;
  EXPECT_GE(shown.front().second, 29) << "the first status is drawn when the window opens";
  std::string counted;
  for (const auto& [at, secs] : shown) {
    const double since = std::chrono::duration<double>(at - shown.front().first).count();
    counted += fmt::format("{:.1f}s:{} ", since, secs);
  }
  // Each second of the window shows up, and what it shows is the time left.
  EXPECT_GE(shown.size(), 20u) << counted;
  for (const auto& [at, secs] : shown) {
    const double since = std::chrono::duration<double>(at - shown.front().first).count();
    EXPECT_NEAR(shown.front().second - since, secs, 2.0) << counted;
  }
  const double window = std::chrono::duration<double>(ended - shown.front().first).count();
  std::cerr << "E2E: the window showed " << counted << "and ended " << window << " s after it opened with: "
            << seen.substr(seen.rfind("RC_FAIL") == std::string::npos ? 0 : seen.rfind("RC_FAIL"));
  EXPECT_GT(window, 27.0) << counted;
  EXPECT_LT(window, 35.0) << "the window ended " << window << " s after it opened: " << counted;
}

}  // namespace
}  // namespace kyt
