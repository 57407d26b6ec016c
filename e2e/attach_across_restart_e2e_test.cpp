// An attach from B held open across a forced stop and start of A, the node
// hosting its program: its reconnect may reach A's new daemon before that
// start brought the program back, and it then waits for it, carrying on with
// the new run instead of being told no session lives there.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>

#include "e2e/paired_homes_test_support.h"
#include "kyt-blackbox/tmux_pane_test_support.h"
#include "kyt-platform/file_lock.h"
#include "kyt-platform/process_facts.h"
#include "kyt-store/hosted_at_stop.h"
#include "kyt-store/json_store_file.h"

namespace kyt {
namespace {

using testing::eventually;
using testing::PairedHomes;
using testing::TmuxPane;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// A's start is held where it takes the note of what its stop ended (the
// note's lock is the test's from the stop on), so B's reconnect comes
// first, every round.
TEST(AttachAcrossRestart, AnAttachReachingTheRestartedNodeBeforeItsProgramWaitsForItAndCarriesOn) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "y");
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  ASSERT_NO_FATAL_FAILURE(testing::add_catter_adapter(a));
  ASSERT_NO_FATAL_FAILURE(testing::run_listed_on(nodes, a, b, "catter", "c1"));
  TmuxPane pane(testing::rc_command_line(b, {"c1@alpha"}));
  ASSERT_TRUE(pane.wait_for("ready c1")) << pane.last << nodes.logs();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string before = fmt::format("before{}", round);
    pane.type(before);
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.wait_for(before + "\n" + before)) << pane.last << nodes.logs();

    const std::size_t waits = count_of(a.log(), "ATTACH_AWAITS_RESUME:");
    auto stop = a.run({"daemon", "stop", "--force"});
    ASSERT_TRUE(stop.exited_with(0)) << stop.describe();
    std::optional<platform::FileLock> held;
    {
      const auto entered = a.env.enter();
      auto lock = store::lock_store_file(store::hosted_at_stop_path());
      ASSERT_TRUE(lock) << lock.error().message();
      held.emplace(std::move(*lock));
    }
    ASSERT_NO_FATAL_FAILURE(nodes.start(0));
    // The attach is at A and waits for its program; an attach told that
    // nothing lives there has ended.
    const bool waiting = eventually(
        [&] {
          return count_of(a.log(), "ATTACH_AWAITS_RESUME:") > waits || pane.screen().find("[exit") != std::string::npos;
        },
        60s);
    held.reset();
    ASSERT_TRUE(waiting) << pane.screen() << nodes.logs();
    ASSERT_TRUE(pane.wait_for("[c1@alpha: its program restarted — this is a new session]", 60s))
        << pane.last << nodes.logs();
    const std::string after = fmt::format("after{}", round);
    pane.type(after);
    pane.keys({"Enter"});
    EXPECT_TRUE(pane.wait_for(after + "\n" + after, 30s)) << pane.last << nodes.logs();
    const std::string screen = pane.screen();
    EXPECT_EQ(screen.find(before), std::string::npos) << screen;
    EXPECT_EQ(screen.find("[exit"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("RC_FAIL"), std::string::npos) << screen;
  }
  pane.keys({"C-b", "d"});
  ASSERT_TRUE(pane.wait_for("[exit 0]")) << pane.last;
}

// The kyt process a pane runs (a child of its shell) whose command line
// holds `args`; 0 when none.
platform::Pid kyt_in_pane(TmuxPane& pane, const std::string& args) {
  const auto shell = static_cast<platform::Pid>(std::stoul(pane.format("#{pane_pid}")));
  for (platform::Pid child : platform::descendant_pids(shell))
    if (testing::read_file("/proc/" + std::to_string(child) + "/cmdline").find(args) != std::string::npos)
      return child;
  return 0;
}

// B's attach with piped input rides out A's forced stop and start; before
// it reconnects, another attach from B takes the session of the program A's
// start brought back. That session lacks the first attach's input, so its
// reconnect is refused, and the refusal takes control from no one: the
// second attach goes on typing and is never told it was taken over.
TEST(AttachAcrossRestart, AReconnectRefusedByTheNewRunDisplacesNoOne) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "r");
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  ASSERT_NO_FATAL_FAILURE(testing::add_catter_adapter(a));
  ASSERT_NO_FATAL_FAILURE(testing::run_listed_on(nodes, a, b, "catter", "c1"));
  TmuxPane piped("{ echo first; exec sleep 600; } | " + testing::rc_command_line(b, {"c1@alpha"}));
  ASSERT_TRUE(piped.wait_for("first\nfirst")) << piped.last << nodes.logs();
  const platform::Pid first = kyt_in_pane(piped, std::string("rc\0c1@alpha", 11));
  ASSERT_NE(first, 0);

  auto stop = a.run({"daemon", "stop", "--force"});
  ASSERT_TRUE(stop.exited_with(0)) << stop.describe();
  ASSERT_TRUE(piped.wait_for("Reconnecting to alpha")) << piped.last;
  // Held still, the first attach reconnects only after the second took the
  // session.
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  struct Resume {
    platform::Pid pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{first};
  ASSERT_NO_FATAL_FAILURE(nodes.start(0));
  std::optional<TmuxPane> second;
  ASSERT_TRUE(eventually(
      [&] {
        if (second && second->screen().find("[exit") != std::string::npos) second.reset();
        if (!second) second.emplace(testing::rc_command_line(b, {"c1@alpha"}));
        return second->wait_for("ready c1", 5s);
      },
      60s))
      << (second ? second->last : "") << nodes.logs();
  second->type("one");
  second->keys({"Enter"});
  ASSERT_TRUE(second->wait_for("one\none")) << second->last << nodes.logs();

  ASSERT_EQ(::kill(first, SIGCONT), 0);
  // The pane's pipeline ends only with its sleep: the attach's line is
  // waited for.
  ASSERT_TRUE(piped.wait_for("RC_FAIL:", 60s)) << piped.last << nodes.logs();
  EXPECT_NE(piped.screen().find("RC_FAIL:c1@alpha: attach to 'c1@alpha' on alpha refused: the session does not have "
                                "the input up to where this attach resumed it"),
            std::string::npos)
      << piped.screen();
  second->type("two");
  second->keys({"Enter"});
  ASSERT_TRUE(second->wait_for("two\ntwo")) << second->last << nodes.logs();
  EXPECT_EQ(second->screen().find("displaced"), std::string::npos) << second->screen();
  EXPECT_EQ(second->screen().find("[exit"), std::string::npos) << second->screen();
  second->keys({"C-b", "d"});
  ASSERT_TRUE(second->wait_for("[exit 0]")) << second->last;
}

}  // namespace
}  // namespace kyt
