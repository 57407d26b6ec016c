// A peer's daemon killed without a word while another node holds a live
// connection to it: the other node notices within the keep-alive (the
// peer's host answers that nothing listens on its port) and lists its
// endpoints offline; a send that follows ends with the peer's absence and
// the bound it waited named (never a delivery claimed), and once the peer is
// back on its port the next send reaches its listener. A send racing a kill
// and a restart within a second is delivered.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/registry_claim.h"
#include "kyt-proto/subnet_registry.h"

namespace kyt {
namespace {

using namespace std::chrono_literals;
using testing::DaemonHome;
using Clock = std::chrono::steady_clock;

// Kills the broker of `home` and every process under it.
void kill_daemon(DaemonHome& home) {
  const auto broker = static_cast<platform::Pid>(std::stoul(testing::read_file(home.env.kyt_home() / "daemon.pid")));
  for (platform::Pid p : platform::descendant_pids(broker)) ::kill(static_cast<pid_t>(p), SIGKILL);
  ::kill(static_cast<pid_t>(broker), SIGKILL);
  (void)testing::eventually([&] { return !platform::pid_alive(broker); }, 10s);
}

// Whether `home`'s registry lists `id` live on `node`.
bool listed_live(const DaemonHome& home, const std::string& id, const std::string& node) {
  auto snap = proto::parse_subnet_registry(testing::read_file(home.registry_dir() / "home.json"));
  if (!snap) return false;
  for (const proto::Instance& row : snap->by_id[id])
    if (row.node == node) return proto::row_holds_id(row) && !snap->stopped_nodes.contains(node);
  return false;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(NetPeerCrash, ASendAfterThePeerDiedNamesItsAbsenceAndTheRestartedPeerIsReached) {
  DaemonHome a{"alpha"}, b{"beta"};
  if (!testing::loopback_only()) GTEST_SKIP() << "no private network namespace here";
  ASSERT_NO_FATAL_FAILURE(testing::start_paired_on_loopback(a, b));
  const std::string a_id = a.id();
  const auto logs = [&] { return "A:\n" + a.log() + "B:\n" + b.log(); };
  {
    cli::test::BackgroundKyt ready(a.env, {"ready", "bob"}, a.env.root() / "bg1");
    ASSERT_TRUE(ready.wait_err("READY:bob\n")) << ready.err();
    ASSERT_TRUE(testing::eventually(
        [&] { return testing::read_file(b.registry_dir() / "home.json").find("\"bob\"") != std::string::npos; }, 60s))
        << logs();
    auto first = b.run({"send", "bob", "--from", "carol"}, "before\n");
    ASSERT_TRUE(first.err.starts_with("SENT(WAN):bob@" + a_id)) << first.err << logs();

    kill_daemon(a);
    auto start = Clock::now();
    auto dead = b.env.run({"send", "bob", "--from", "carol"}, {{"COMPUTERNAME", b.computer}}, "while dead\n", 180s);
    // The connection still looked live (heard within the keep-alive): its
    // stream ends as the peer's host answers that nothing listens, and the
    // dial made again gets no answer within its bound, which the line names.
    RecordProperty("send_to_dead_peer_s", std::to_string(seconds_since(start)));
    RecordProperty("send_to_dead_peer_err", dead.err);
    EXPECT_FALSE(dead.err.starts_with("SENT")) << dead.err;
    EXPECT_NE(dead.exit_code, 0) << dead.err;
    // The dial made again ends at the bound of a node known gone (5 s), or,
    // when the host's answer came after the dial began (a slow machine), at
    // the broker's own bound for a dial (10 s): the line names the one met.
    EXPECT_NE(dead.err.find("dialling again failed"), std::string::npos) << dead.err;
    EXPECT_TRUE(dead.err.find("did not answer within 5s") != std::string::npos ||
                dead.err.find("exceeded the 10s bound") != std::string::npos)
        << dead.err;
    // Left down, it is listed offline well within the idle timeout (60 s):
    // the next keep-alive draws its host's answer.
    EXPECT_TRUE(testing::eventually([&] { return !listed_live(b, "bob", a_id); }, 30s))
        << testing::read_file(b.registry_dir() / "home.json") << logs();
    RecordProperty("listed_offline_after_kill_s", std::to_string(seconds_since(start)));
  }

  ASSERT_NO_FATAL_FAILURE(a.start());
  cli::test::BackgroundKyt ready(a.env, {"ready", "bob"}, a.env.root() / "bg2");
  ASSERT_TRUE(ready.wait_err("READY:bob\n")) << ready.err();
  auto start = Clock::now();
  // The restarted node answers the old connection's packets with a
  // stateless reset, so the send does not wait on it.
  auto back = b.run({"send", "bob", "--from", "carol"}, "after\n");
  RecordProperty("send_to_restarted_peer_s", std::to_string(seconds_since(start)));
  EXPECT_TRUE(back.err.starts_with("SENT(WAN):bob@" + a_id)) << back.err << logs();
}

// A send made just after the peer's daemon was killed, which a supervisor
// starts again within a second: the stream on the dead connection ends on
// the peer's answer, the dial made again reaches the new daemon, and the
// message arrives once.
TEST(NetPeerCrash, ASendRacingAKillAndARestartWithinASecondIsDelivered) {
  DaemonHome a{"alpha"}, b{"beta"};
  if (!testing::loopback_only()) GTEST_SKIP() << "no private network namespace here";
  ASSERT_NO_FATAL_FAILURE(testing::start_paired_on_loopback(a, b));
  const std::string a_id = a.id();
  const auto logs = [&] { return "A:\n" + a.log() + "B:\n" + b.log(); };
  cli::test::BackgroundKyt ready(a.env, {"ready", "bob"}, a.env.root() / "bg");
  ASSERT_TRUE(ready.wait_err("READY:bob\n")) << ready.err();
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::read_file(b.registry_dir() / "home.json").find("\"bob\"") != std::string::npos; }, 60s))
      << logs();
  auto first = b.run({"send", "bob", "--from", "carol"}, "before\n");
  ASSERT_TRUE(first.err.starts_with("SENT(WAN):bob@" + a_id)) << first.err << logs();

  std::ofstream(b.env.root() / "racing-body") << "across the restart\n";
  kill_daemon(a);
  const auto start = Clock::now();
  cli::test::BackgroundKyt racing(b.env, {"send", "bob", "--from", "carol"}, b.env.root() / "racing",
                                  b.env.root() / "racing-body");
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_TRUE(racing.wait_err("\n")) << racing.err() << logs();
  RecordProperty("send_across_restart_s", std::to_string(seconds_since(start)));
  EXPECT_TRUE(racing.err().starts_with("SENT(WAN):bob@" + a_id)) << racing.err() << logs();
  EXPECT_TRUE(ready.wait_out("<EVENT type=\"msg\" from=\"carol\">across the restart</EVENT>\n")) << ready.out();
}

}  // namespace
}  // namespace kyt
