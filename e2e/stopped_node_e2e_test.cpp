// A node whose daemon stops is seen down by its peer at once: an attach
// from the peer to a session hosted there (a viewer and a controller) shows
// its reconnect window within a few seconds, the peer lists the node and its
// endpoint offline, and a send to it fails at once saying its daemon is
// down. Once the node starts again, the attaches carry on with the new run
// of the program, saying so, until a detach takes the notice away.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/e2e_cluster.h"
#include "e2e/paired_homes_test_support.h"
#include "kyt-blackbox/tmux_pane_test_support.h"

namespace kyt {
namespace {

using testing::eventually;
using testing::PairedHomes;
using testing::TmuxPane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secs_since_stopped_node(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The status row of node `name` in `kyt subnet status --nodes`, "" when none.
std::string stopped_node_row(const std::string& status, const std::string& name) {
  const auto at = status.find("  " + name + "  ");
  if (at == std::string::npos) return "";
  return status.substr(at, status.find('\n', at) - at);
}

TEST(StoppedNodeE2e, APeerSeesAStoppedDaemonAtOnce) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "d");
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  ASSERT_NO_FATAL_FAILURE(testing::add_catter_adapter(a));
  auto run = a.run({"endpoint", "run", "--adapter", "catter", "--id", "e1", "--start"});
  ASSERT_TRUE(run.exited_with(0)) << run.describe() << a.log();
  std::string status, list;
  ASSERT_TRUE(eventually([&] {
    list = b.run({"endpoint", "list"}).out;
    status = b.run({"subnet", "status", "--nodes"}).out;
    // A hosted program that never ran `kyt ready` is listed, not up.
    return list.find("UNBOUND") != std::string::npos &&
           stopped_node_row(status, "alpha").find("online   [0/1]") != std::string::npos;
  })) << list << status << nodes.logs();
  // The registry round that sends alpha's rows also keeps the connection in
  // use: a send reaches e1 before the stop.
  auto before = b.run({"send", "e1@alpha", "--from", "b1"}, "hello");
  ASSERT_TRUE(before.exited_with(0)) << before.describe() << nodes.logs();

  TmuxPane viewer(testing::rc_command_line(b, {"e1@alpha", "--view"}));
  TmuxPane control(testing::rc_command_line(b, {"e1@alpha"}));
  // A viewer on alpha itself, for the same restart seen from there.
  TmuxPane local(testing::rc_command_line(a, {"e1", "--view"}));
  for (TmuxPane* pane : {&viewer, &control, &local}) ASSERT_TRUE(pane->wait_for("ready e1")) << pane->last << nodes.logs();

  const Clock::time_point stopped = Clock::now();
  auto stop = a.run({"daemon", "stop", "--force"});
  ASSERT_TRUE(stop.exited_with(0)) << stop.describe() << a.log();

  // Both attaches open their reconnect window within a few seconds, as
  // the one on alpha does.
  for (TmuxPane* pane : {&viewer, &control}) {
    ASSERT_TRUE(pane->wait_for("Reconnecting to alpha…", 20s)) << pane->last << nodes.logs();
    EXPECT_LT(secs_since_stopped_node(stopped), 8.0) << pane->last;
  }
  ASSERT_TRUE(local.wait_for("Reconnecting to local daemon…", 20s)) << local.last;
  // A send fails at once, saying the node's daemon is down.
  const Clock::time_point sent = Clock::now();
  auto send = b.run({"send", "e1@alpha", "--from", "b1"}, "are you there");
  EXPECT_TRUE(send.exited_with(1)) << send.describe();
  EXPECT_TRUE(send.err.starts_with("WAN_FAIL:e1@alpha — ")) << send.err;
  EXPECT_NE(send.err.find("its daemon stopped and closed its connections — the node is down until it starts again"),
            std::string::npos)
      << send.err;
  EXPECT_LT(secs_since_stopped_node(sent), 5.0) << send.describe();
  // The node reads offline with nothing up, and its endpoint is still
  // listed under it, OFFLINE.
  EXPECT_TRUE(eventually(
      [&] {
        status = b.run({"subnet", "status", "--nodes"}).out;
        list = b.run({"endpoint", "list"}).out;
        return stopped_node_row(status, "alpha").find("offline  [0/1]") != std::string::npos &&
               list.find("UNBOUND") == std::string::npos;
      },
      5s))
      << status << list << nodes.logs();
  const auto section = list.find("alpha");
  ASSERT_NE(section, std::string::npos) << list;
  EXPECT_NE(list.find("e1", section), std::string::npos) << list;
  EXPECT_NE(list.find("OFFLINE", section), std::string::npos) << list;
  EXPECT_LT(secs_since_stopped_node(stopped), 12.0);
  // The plain id fails as its address does: it lives on the stopped node.
  struct Plain {
    std::vector<std::string> argv;
    std::string says;
  };
  for (const Plain& p : {Plain{{"send", "e1", "--from", "b1"}, "its daemon stopped and closed its connections"},
                         Plain{{"rc", "e1"}, "its daemon stopped and closed its connections"},
                         Plain{{"ring", "e1", "--from", "b1"}, "and e1 is on alpha"}}) {
    SCOPED_TRACE(p.argv[0]);
    auto r = b.run(p.argv, "still there?");
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_NE(r.err.find(p.says), std::string::npos) << r.err;
  }
  auto stop_here = b.run({"endpoint", "stop", "e1"});
  EXPECT_TRUE(stop_here.exited_with(1)) << stop_here.describe();
  EXPECT_EQ(stop_here.err, "STOP_FAIL:e1: this endpoint is not hosted on this node \u2014 it lives on alpha: run `kyt "
                           "endpoint stop e1` there\n");

  // alpha starts again and brings e1 back: both attaches carry on with its
  // new run, each saying once that it is a new session.
  ASSERT_NO_FATAL_FAILURE(nodes.start(0));
  for (TmuxPane* pane : {&viewer, &control, &local}) {
    SCOPED_TRACE(pane == &local ? "the viewer on alpha" : pane == &viewer ? "the viewer on beta" : "control on beta");
    ASSERT_TRUE(pane->wait_for("ready e1", 30s)) << pane->last << nodes.logs();
    ASSERT_TRUE(pane->wait_for("its program restarted", 5s)) << pane->last;
    const std::string screen = pane->screen();
    EXPECT_EQ(screen.find("[exit "), std::string::npos) << screen;
    EXPECT_TRUE(screen.starts_with("ready e1\n")) << screen;
    const std::string said = pane == &local ? "e1" : "e1@alpha";
    EXPECT_EQ(e2e::occurrences(screen, "[" + said + ": its program restarted — this is a new session]"), 1u) << screen;
  }
  control.type("again");
  control.keys({"Enter"});
  ASSERT_TRUE(control.wait_for("again\nagain")) << control.last << nodes.logs();
  auto after = b.run({"send", "e1@alpha", "--from", "b1"}, "back");
  EXPECT_TRUE(after.exited_with(0)) << after.describe() << nodes.logs();
  // A detach leaves the person's screen without the restart notice.
  control.keys({"C-b", "d"});
  ASSERT_TRUE(control.wait_for("[exit 0]")) << control.last;
  EXPECT_NE(control.last.find("[detached — 'e1@alpha' still running]"), std::string::npos) << control.last;
  EXPECT_EQ(control.last.find("its program restarted"), std::string::npos) << control.last;
}

}  // namespace
}  // namespace kyt
