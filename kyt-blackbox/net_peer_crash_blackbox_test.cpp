// A peer's daemon killed without a word while another node holds a live
// connection to it: a send that follows ends with the peer's absence named
// (never a delivery claimed), and once the peer is back on its port the
// next send reaches its listener.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-platform/process_facts.h"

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
    // The stale connection still looks live (heard within the keep-alive):
    // the send waits out its reply bound.
    RecordProperty("send_to_dead_peer_s", std::to_string(seconds_since(start)));
    RecordProperty("send_to_dead_peer_err", dead.err);
    EXPECT_FALSE(dead.err.starts_with("SENT")) << dead.err;
    EXPECT_NE(dead.exit_code, 0) << dead.err;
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

}  // namespace
}  // namespace kyt
