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
#include <functional>
#include <string>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/registry_claim.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-shell/link_token.h"
#include "kyt-shell/shell_files.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/shell_info_store.h"
#include "kyt-store/spool.h"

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

// The rest state bob's record on `home` holds.
std::string rest_state(const DaemonHome& home, const std::string& id) {
  auto info = store::read_info_json(home.env.kyt_home() / "ulkery" / id);
  return info ? info->rest_state.value_or("") : "";
}

// A shell of `owner`'s on `home` that was launched once and is offline now,
// of an adapter whose program sleeps: its name.
std::string add_offline_shell(DaemonHome& home, const std::string& owner) {
  const std::filesystem::path dir = home.env.root() / "src" / "box";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "manifest.toml")
      << "[adapter]\nname = \"box\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n"
         "[shell]\nspawn = 'sh -c \"sleep 300\" {link_token}'\n"
         "[shell.capabilities.restart]\n";
  if (!home.run({"adapter", "add", dir.string()}).exited_with(0)) return "";
  const std::filesystem::path perches = home.env.kyt_home() / "ulkery";
  auto name = store::create_shell(perches, owner, "box", std::nullopt);
  if (!name) return "";
  const std::filesystem::path folder = store::shell_dir(perches, owner, *name);
  auto info = store::ShellInfo::read(folder);
  if (!info) return "";
  info->status = "offline";
  if (!store::ShellInfo::write(folder, *info) || !shell::write_link_token(folder, shell::mint_link_token())) return "";
  return *name;
}

// The messages queued for the shell.
std::size_t shell_spool_rows(const DaemonHome& home, const std::string& owner, const std::string& name) {
  return store::Spool::pending_rows(store::shell_dir(home.env.kyt_home() / "ulkery", owner, name))
      .value_or(std::vector<store::PendingRow>{})
      .size();
}

std::optional<shell::RecordedPid> shell_pid(const DaemonHome& home, const std::string& owner, const std::string& name) {
  return shell::read_pid_file(store::shell_dir(home.env.kyt_home() / "ulkery", owner, name), shell::kShellPidFile);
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
    // The connection still looked live (heard within the keep-alive): the
    // ping the dial sends on it goes unanswered (the peer's host answers
    // that nothing listens), so the message is not put on it, and the dial
    // made afresh gets no answer within its bound, which the line names.
    RecordProperty("send_to_dead_peer_s", std::to_string(seconds_since(start)));
    RecordProperty("send_to_dead_peer_err", dead.err);
    EXPECT_TRUE(dead.err.starts_with("WAN_FAIL:bob — ")) << dead.err;
    EXPECT_NE(dead.exit_code, 0) << dead.err;
    // The dial ends at the bound of a node known gone (5 s), or, when the
    // host's answer came after the dial began (a slow machine), at the
    // broker's own bound for a dial (10 s): the line names the one met.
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

// A command to the peer made just after its daemon was killed, which a
// supervisor starts again within a second: the connection the dead daemon
// held does not answer the dial's ping, so nothing is put on it; the dial
// made afresh reaches the new daemon, and the command acts there once. One
// case per command that asks another node: a message under its operation
// id, a rest edge towards a state, a relink of a shell, and a shell
// command, which the far node keeps no record of and which is asked once.
TEST(NetPeerCrash, ACommandRacingAKillAndARestartWithinASecondActsOnTheRestartedPeer) {
  DaemonHome a{"alpha"}, b{"beta"};
  if (!testing::loopback_only()) GTEST_SKIP() << "no private network namespace here";
  ASSERT_NO_FATAL_FAILURE(testing::start_paired_on_loopback(a, b));
  const std::string a_id = a.id();
  const auto logs = [&] { return "A:\n" + a.log() + "B:\n" + b.log(); };
  cli::test::BackgroundKyt ready(a.env, {"ready", "bob"}, a.env.root() / "bg");
  ASSERT_TRUE(ready.wait_err("READY:bob\n")) << ready.err();
  const std::string shell = add_offline_shell(a, "bob");
  ASSERT_FALSE(shell.empty());
  ASSERT_TRUE(testing::eventually([&] { return listed_live(b, "bob", a_id); }, 60s)) << logs();
  auto first = b.run({"send", "bob", "--from", "carol"}, "before\n");
  ASSERT_TRUE(first.err.starts_with("SENT(WAN):bob@" + a_id)) << first.err << logs();

  struct Case {
    std::vector<std::string> args;
    std::string line_start;
    std::function<bool()> acted;  // what A shows of it afterwards
    int exit_code = 0;
  };
  const std::string bob_at_a = "bob@" + a_id;
  const std::vector<Case> cases = {
      {{"send", "bob", "--from", "carol"},
       "SENT(WAN):" + bob_at_a,
       [&] { return ready.wait_out("<EVENT type=\"msg\" from=\"carol\">across the restart</EVENT>\n"); }},
      {{"endpoint", "suspend", bob_at_a},
       "SUSPENDED:" + bob_at_a + " (Active->Suspended) at " + a_id,
       [&] { return rest_state(a, "bob") == "suspended"; }},
      {{"endpoint", "wake", bob_at_a},
       "WOKE:" + bob_at_a + " (Suspended->Active) at " + a_id,
       [&] { return rest_state(a, "bob") == "active"; }},
      {{"shell", "relink", "--owner", "bob", shell + "@" + a_id},
       "SHELL_REMOTE:" + shell + " at " + a_id + ": relinked " + shell + " pid=",
       [&] { return shell_pid(a, "bob", shell).has_value(); }},
      {{"shell", "cmd", "--owner", "bob", shell + "@" + a_id, "restart"},
       "SHELL_REMOTE:" + shell + " at " + a_id + ": spooled op=restart at " + shell,
       [&] { return shell_spool_rows(a, "bob", shell) == 1; }},
  };
  std::ofstream(b.env.root() / "racing-body") << "across the restart\n";
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ++round;
    kill_daemon(a);
    const auto start = Clock::now();
    cli::test::BackgroundKyt racing(b.env, c.args, b.env.root() / ("racing" + std::to_string(round)),
                                    b.env.root() / "racing-body");
    ASSERT_NO_FATAL_FAILURE(a.start());
    ASSERT_TRUE(racing.wait_err("\n")) << racing.err() << logs();
    RecordProperty("across_restart_s_" + std::to_string(round), std::to_string(seconds_since(start)));
    EXPECT_TRUE(racing.err().starts_with(c.line_start)) << racing.err() << logs();
    EXPECT_EQ(racing.wait(), c.exit_code) << racing.err();
    EXPECT_TRUE(c.acted()) << racing.err() << logs();
    // The next case starts from a peer every machine lists live again.
    ASSERT_TRUE(testing::eventually([&] { return listed_live(b, "bob", a_id); }, 60s)) << logs();
  }
}

}  // namespace
}  // namespace kyt
