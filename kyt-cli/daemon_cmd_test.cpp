// The real `kyt` binary: daemon start, stop, run and status, each test in its
// own data home and runtime folder. Daemons are launched on the plain-child
// or breakaway rung only (never through the user's service manager), and
// every test ends the daemons it started.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "kyt-identity/subnet_store.h"
#include "kyt-ipc/broker_query.h"
#include "kyt-platform/local_socket.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-store/perch_store.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::EnvOverrides;
using kyt::testing::eventually;
using kyt::testing::KytTest;
using kyt::testing::ProcessResult;

// Printed after the launch line on the in-job rung only. The start test compares all of standard
// error, so this has to match byte for byte.
constexpr std::string_view kInJobLine =
    "DETACH_IN_JOB: daemon launched IN the terminal's session (it may end when the launching terminal/tab "
    "closes)\n";

// The line a launcher running as root prints before any rung: there is no
// unelevated user to hand the daemon to.
std::string elevated_prefix(const fs::path& home) {
  // Empty for an ordinary user, so callers can put it in front of the expected text without a
  // condition. Under root the exact comparison would fail without it.
  return ::geteuid() == 0 ? "ELEVATED_DAEMON: started as root with no sudo user to run as — the daemon runs as root, "
                            "for the data home " + home.string() + "\n"
                          : "";
}

// Reads the pid out of a launch line: "DAEMON_LAUNCH_VIA_IN_JOB: pid 4242" with rung "IN_JOB"
// gives 4242. Returns 0 when there is no such line, so callers must check for 0 before using the
// pid. The rung goes into the pattern unescaped and must not hold regex characters.
std::uint32_t pid_in(const std::string& text, const std::string& rung) {
  std::smatch m;
  const std::regex line("DAEMON_LAUNCH_VIA_" + rung + ": pid ([0-9]+)\n");
  if (!std::regex_search(text, m, line)) return 0;
  return static_cast<std::uint32_t>(std::stoul(m[1]));
}

// The brain: a descendant of the broker started as `daemon brain`.
std::optional<platform::Pid> brain_of(platform::Pid broker) {
  // The command line is optional, so a process without a readable one is passed over instead of
  // ending the search. The first match in listing order wins.
  for (platform::Pid p : platform::descendant_pids(broker)) {
    auto cmd = platform::process_command_line(p);
    if (cmd && cmd->find("daemon brain") != std::string::npos) return p;
  }
  return std::nullopt;
}

// Fixture for tests that may leave background processes behind. Each daemon command should go
// through daemon(), because that call records the environment TearDown needs to reach the same
// data home again.
class DaemonCmd : public KytTest {
 protected:
  // The environment of a second data home that shares this test's runtime
  // folder.
  EnvOverrides other_home() const { return {{"KYT_HOME", (kyt.root() / "home2").string()}}; }

  // Runs `kyt daemon <args>` with the given overrides. They are recorded before the command runs,
  // so a start that fails half way is still cleaned up. The rung is added with try_emplace, which
  // leaves a rung chosen by the test alone and otherwise forces the plain child.
  ProcessResult daemon(const std::vector<std::string>& args, EnvOverrides extra = {}) {
    homes_.push_back(extra);
    extra.try_emplace("KYT_FORCE_LAUNCH_RUNG", "injob");
    std::vector<std::string> argv{"daemon"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kyt.run(argv, extra);
  }

  // An override present but without a value counts as no override and falls back to the fixture's
  // own home.
  fs::path home_of(const EnvOverrides& extra) const {
    auto it = extra.find("KYT_HOME");
    return it != extra.end() && it->second ? fs::path(*it->second) : kyt.kyt_home();
  }

  // Returns 0 when the pid file reads as empty. The file outlives a stopped daemon, so a nonzero
  // result does not mean the process is running; check pid_alive for that.
  platform::Pid daemon_pid(const EnvOverrides& extra = {}) const {
    const std::string text = testing::read_file(home_of(extra) / "daemon.pid");
    return text.empty() ? 0 : static_cast<platform::Pid>(std::stoul(text));
  }

  // Stops every daemon this test may have started: the stop command first,
  // then whatever is left is killed with its process group and descendants.
  void TearDown() override {
    // The list may name one home several times, once per command. The repeats do no harm: once the
    // daemon is gone, the pid check below skips the rest.
    for (const EnvOverrides& extra : homes_) {
      (void)kyt.run({"daemon", "stop", "--force"}, extra);
      const platform::Pid pid = daemon_pid(extra);
      if (pid == 0 || !platform::pid_alive(pid)) continue;
      // The group has to be read before the kill, since a process that is gone has no group to
      // look up.
      const pid_t group = ::getpgid(static_cast<pid_t>(pid));
      platform::kill_process_tree(pid);
      // A failed lookup gives -1, and kill with 0 or with our own group would hit the test runner
      // itself, so both cases are left out. The group kill reaches members that are no longer
      // descendants of the daemon.
      if (group > 0 && group != ::getpgrp()) ::kill(-group, SIGKILL);
    }
  }

  // One entry per daemon() call, in call order and with repeats; an empty map stands for the
  // fixture's default home.
  std::vector<EnvOverrides> homes_;
};

// Goes through start, second start and stop once per rung in the same data home. The second round
// therefore also starts a daemon over the pid file left by the first.
TEST_F(DaemonCmd, StartLaunchesOnceAndRecordsThePid) {
  for (const std::string rung : {"injob", "breakaway"}) {
    SCOPED_TRACE(rung);
    const fs::path marker = kyt.root() / ("marker-" + rung);
    auto r = daemon({"start"}, {{"KYT_FORCE_LAUNCH_RUNG", rung}, {"KYT_LAUNCH_RUNG_MARKER", marker.string()}});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    const std::string name = rung == "injob" ? "IN_JOB" : "BREAKAWAY";
    const std::uint32_t pid = pid_in(r.err, name);
    // 0 means the launch line is absent, for example because another rung was used; the checks
    // below would make no sense with it.
    ASSERT_NE(pid, 0u) << r.err;
    EXPECT_EQ(r.err, elevated_prefix(kyt.kyt_home()) + "DAEMON_LAUNCH_VIA_" + name + ": pid " + std::to_string(pid) + "\n" +
                         (rung == "injob" ? std::string(kInJobLine) : "") + "DAEMON_STARTED\n");
    // The marker holds the name of the rung that was used, spelled as in the launch line: asking
    // for "injob" yields "IN_JOB".
    EXPECT_EQ(testing::read_file(marker), name);
    // The broker's pid, digits only, written once its seed socket listened.
    EXPECT_EQ(testing::read_file(kyt.kyt_home() / "daemon.pid"), std::to_string(pid));
    EXPECT_TRUE(platform::pid_alive(pid));
    if (rung == "breakaway") {
      // A breakaway daemon must be in another session than this test, so it is not tied to the
      // launching terminal's session.
      EXPECT_NE(::getsid(static_cast<pid_t>(pid)), ::getsid(0));
    } else {
      // A plain child stays in the session but leads a process group of its own, so its group id
      // equals its pid. TearDown relies on this to kill the group without hitting the test.
      EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
    }

    // No rung is passed here, so this call asks for the plain child even in the breakaway round.
    // That makes no difference, because a running daemon is found and nothing is launched.
    r = daemon({"start"});
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, "DAEMON_ALREADY_RUNNING\n");

    r = daemon({"stop"});
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, "DAEMON_STOPPED\n");
    // The process may still be on its way out when the stop command returns, so its end is polled
    // for and not checked once.
    EXPECT_TRUE(eventually([&] { return !platform::pid_alive(pid); }));
    // The pid file stays behind with the stopped daemon's id.
    EXPECT_EQ(testing::read_file(kyt.kyt_home() / "daemon.pid"), std::to_string(pid));
  }
}

TEST_F(DaemonCmd, StartUpResetsAttachmentsAndSweepsStaleLocks) {
  const fs::path home = kyt.kyt_home();
  fs::create_directories(home / "identity");
  // The list is unsorted and holds "a" twice on purpose: the log must name a once, then b.
  std::ofstream(home / "daemon.json") << R"({"detached_subnets": ["b", "a", "a"]})";
  // Left over from an earlier run. Start-up must replace this set with the one from daemon.json,
  // not merge the two, so "zeta" has to be gone afterwards.
  std::ofstream(home / "identity" / "attachment.json") << R"({"detached": ["zeta"]})";
  const fs::path stale = home / "tracked" / ".seed.git" / "index.lock";
  const fs::path fresh = home / "tracked" / ".seed.git" / "worktrees" / "w" / "index.lock";
  fs::create_directories(fresh.parent_path());
  std::ofstream(stale) << "";
  std::ofstream(fresh) << "";
  // Only this lock is aged. The other keeps the time of its creation a moment ago and so must
  // survive the sweep.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::minutes(5));

  // A second home whose node key is damaged runs net-less without retrying.
  const fs::path home2 = home_of(other_home());
  fs::create_directories(home2 / "identity");
  std::ofstream(home2 / "identity" / "node.key") << "not a key";

  ASSERT_TRUE(daemon({"start"}).exited_with(0));
  // Both daemons run side by side in one runtime folder, so the damaged key of the second home
  // must not disturb the first.
  ASSERT_TRUE(daemon({"start"}, other_home()).exited_with(0));

  const std::string log = testing::read_file(home / "logs" / "daemon.stderr.log");
  // Searched as one unbroken block, which pins the order as well: the sweep is logged before the
  // detached subnets, with nothing in between.
  EXPECT_NE(log.find("STALE_LOCK_SWEPT:" + stale.string() + "\n"
                     "SUBNET_DETACHED:a (startup default — run: kyt subnet attach a)\n"
                     "SUBNET_DETACHED:b (startup default — run: kyt subnet attach b)\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(testing::read_file(home / "identity" / "attachment.json").find("zeta"), std::string::npos);
  EXPECT_NE(testing::read_file(home / "identity" / "attachment.json").find("\"b\""), std::string::npos);

  const std::string log2 = testing::read_file(home2 / "logs" / "daemon.stderr.log");
  EXPECT_NE(log2.find("NODE_KEY_FAIL: identity unavailable — broker runs net-less, no retry\n"), std::string::npos)
      << log2;
  // Without a node key the broker must not even try to bind the network, so no bind message of
  // either outcome may appear.
  EXPECT_EQ(log2.find("NET_BIND"), std::string::npos) << log2;
}

// Only empty locks at least a minute old are stale: the seed repository's
// own first, then the work trees' in listing order. Younger locks, locks
// holding data and locks behind symbolic links stay.
TEST_F(DaemonCmd, StartSweepsOnlyOldEmptyGitLocks) {
  const fs::path seed = kyt.kyt_home() / "tracked" / ".seed.git";
  const auto now = fs::file_time_type::clock::now();
  // Creates a lock with the given content and age. The time is set after the write, because
  // writing would reset it to the present.
  const auto lock = [&](const fs::path& p, std::string_view data, std::chrono::seconds age) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << data;
    fs::last_write_time(p, now - age);
    return p;
  };
  const fs::path own = lock(seed / "index.lock", "", std::chrono::minutes(2));
  lock(seed / "worktrees" / "w1" / "index.lock", "", std::chrono::minutes(2));
  lock(seed / "worktrees" / "w2" / "index.lock", "", std::chrono::hours(1));
  // Empty like the stale ones but 30 seconds old, so age alone protects it.
  const fs::path young = lock(seed / "worktrees" / "young" / "index.lock", "", std::chrono::seconds(30));
  // An hour old but holding data, so its content alone protects it.
  const fs::path busy = lock(seed / "worktrees" / "busy" / "index.lock", "DIRC", std::chrono::hours(1));
  // Empty and an hour old, so it would be swept if the scan followed the link made below; the link
  // alone keeps it.
  const fs::path outside = lock(kyt.root() / "outside" / "index.lock", "", std::chrono::hours(1));
  fs::create_directory_symlink(outside.parent_path(), seed / "worktrees" / "link");
  // A regular file where a work tree folder is expected must not stop the scan.
  std::ofstream(seed / "worktrees" / "plain-file") << "";

  std::string expected = "STALE_LOCK_SWEPT:" + own.string() + "\n";
  // Directory order is unspecified, so w1 and w2 cannot be written down in a fixed order. The
  // expected lines are built from a listing of the same folder, filtered to the two stale work
  // trees.
  for (const auto& e : fs::directory_iterator(seed / "worktrees")) {
    const std::string name = e.path().filename().string();
    if (name == "w1" || name == "w2") expected += "STALE_LOCK_SWEPT:" + (e.path() / "index.lock").string() + "\n";
  }
  ASSERT_TRUE(daemon({"start"}).exited_with(0));
  const std::string log = testing::read_file(kyt.kyt_home() / "logs" / "daemon.stderr.log");
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  // The block search above would not notice additional sweeps elsewhere in the log. Counting the
  // lines closes that gap: the seed's own lock, w1 and w2 make 3.
  std::size_t swept = 0;
  for (std::size_t p = log.find("STALE_LOCK_SWEPT:"); p != std::string::npos; p = log.find("STALE_LOCK_SWEPT:", p + 1)) {
    ++swept;
  }
  EXPECT_EQ(swept, 3u) << log;
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_TRUE(fs::exists(outside));
}

// Follows three processes through one stop: the broker from the pid file, the brain found among
// its descendants, and a program spawned over the broker's socket.
TEST_F(DaemonCmd, StopEndsBrokerBrainAndHostedPrograms) {
  ASSERT_TRUE(daemon({"start"}).exited_with(0));
  const platform::Pid broker = daemon_pid();
  ASSERT_NE(broker, 0u);
  std::optional<platform::Pid> brain;
  // The brain may appear only after the start command has returned, so it is polled for. The
  // lambda stores the pid in `brain` on the way, ready for the checks after the stop.
  ASSERT_TRUE(eventually([&] { return (brain = brain_of(broker)).has_value(); })) << "no brain was started";

  std::optional<std::uint32_t> hosted;
  {
    const auto entered = kyt.enter();
    auto client = daemon::connect_broker_for_query(std::chrono::seconds(20));
    ASSERT_TRUE(client) << client.error().text();
    proto::SpawnReq spawn;
    spawn.program = "/bin/sleep";
    // Sleeps far longer than the test runs, so its end can only come from the stop and not from
    // the program finishing by itself.
    spawn.args = {"300"};
    spawn.rows = 24;
    spawn.cols = 80;
    auto spawned = client->spawn(spawn);
    ASSERT_TRUE(spawned) << spawned.error().text();
    hosted = spawned->pid;
  }
  ASSERT_TRUE(hosted.has_value());
  // The client is gone by now, since it was local to the block above. The program must still be
  // alive, or its death after the stop would prove nothing.
  ASSERT_TRUE(platform::pid_alive(*hosted));

  // A session without an endpoint id does not hold the stop back.
  auto r = daemon({"stop"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "DAEMON_STOPPED\n");
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(broker); })) << "broker still alive";
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(*brain); })) << "brain still alive";
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(*hosted); })) << "hosted program still alive";

  // Stopping twice is not an error: the second call reports that nothing runs and still exits with
  // 0.
  r = daemon({"stop"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "DAEMON_NOT_RUNNING (already stopped)\n");
}

TEST_F(DaemonCmd, StopIsRefusedWhileSessionsAreHostedUnlessForced) {
  ASSERT_TRUE(daemon({"start"}).exited_with(0));
  const platform::Pid broker = daemon_pid();
  {
    const auto entered = kyt.enter();
    auto client = daemon::connect_broker_for_query(std::chrono::seconds(20));
    ASSERT_TRUE(client) << client.error().text();
    // Three sessions, one without an endpoint id. The refusal must count and name only the other
    // two, hence "2 live session(s)" and "alpha, beta".
    for (const std::string endpoint : {"alpha", "", "beta"}) {
      proto::SpawnReq spawn;
      spawn.program = "/bin/sleep";
      spawn.args = {"300"};
      spawn.rows = 24;
      spawn.cols = 80;
      spawn.endpoint = endpoint;
      auto spawned = client->spawn(spawn);
      ASSERT_TRUE(spawned) << endpoint << ": " << spawned.error().text();
    }
  }
  auto r = daemon({"stop"});
  // A refusal has its own exit code, 3, so a script can tell it from a stop that worked or found
  // nothing to stop (both 0).
  EXPECT_TRUE(r.exited_with(3)) << r.describe();
  EXPECT_EQ(r.err,
            "DAEMON_STOP_REFUSED: the daemon is hosting 2 live session(s) that stopping would kill: alpha, beta. "
            "Re-run with `kyt daemon stop --force` to stop anyway — they come back on the next `kyt daemon start` "
            "— or leave the daemon running.\n");
  EXPECT_TRUE(platform::pid_alive(broker));
  // Being alive is not enough: the broker must still answer after the refusal, which a second
  // start shows by finding it.
  EXPECT_EQ(daemon({"start"}).err, "DAEMON_ALREADY_RUNNING\n");

  r = daemon({"stop", "--force"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "DAEMON_STOPPED\n");
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(broker); }));
}

TEST_F(DaemonCmd, StopWithoutDaemonSaysSo) {
  // Forcing changes nothing when no daemon runs; both forms give the same line and exit code.
  for (const auto& args : {std::vector<std::string>{"stop"}, std::vector<std::string>{"stop", "--force"}}) {
    auto r = daemon(args);
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, "DAEMON_NOT_RUNNING (already stopped)\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(DaemonCmd, StatusWithoutDaemon) {
  // `kyt daemon` without a subcommand must print the same as `kyt daemon status`. Colour is turned
  // off so that the text can be compared exactly.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, std::vector<std::string>{}}) {
    auto r = daemon(args, {{"NO_COLOR", "1"}});
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.out,
              "daemon: not running (kyt daemon start starts it, as do kyt endpoint run, kyt api …, kyt subnet create "
              "and kyt subnet join; kyt daemon status and kyt endpoint list do not)\n"
              "managed-by: manual (no registered service)\n"
              "subnets: (none — this node is standalone)\n"
              "local endpoints: (none)\n");
  }
  auto r = kyt.run({"--json", "daemon", "status"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  // Facts that only a daemon can supply are null here, not left out. The broker image and stall
  // keys that a running daemon adds at the end are absent.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"running\": false,\n"
            "  \"pid\": null,\n"
            "  \"net_up\": null,\n"
            "  \"pump_heartbeat_ms\": null,\n"
            "  \"managed_by\": null,\n"
            "  \"managed_active\": null,\n"
            "  \"subnets\": [],\n"
            "  \"local_endpoints\": []\n"
            "}\n");
  EXPECT_FALSE(fs::exists(kyt.kyt_home() / "daemon.pid")) << "status never starts the daemon";
}

TEST_F(DaemonCmd, StatusListsSubnetsAndPerches) {
  {
    // The files are written from the test process itself and no daemon is started, so the listing
    // must come from what is on disk.
    const auto entered = kyt.enter();
    store::SubnetStore subnets;
    ASSERT_TRUE(subnets.create("lab"));
    ASSERT_TRUE(subnets.save());
    const fs::path alpha = kyt.kyt_home() / "ulkery" / "a-very-long-endpoint-identifier-x";
    fs::create_directories(alpha);
    // The record carries this test's own pid, a process certain to exist while status runs. That
    // is what makes the row read alive=true.
    ASSERT_TRUE(store::write_info_json(
        alpha, store::InfoJson::new_record("a-very-long-endpoint-identifier-x", std::to_string(::time(nullptr)),
                                           static_cast<std::uint32_t>(::getpid()), "s1", "harness")));
    fs::create_directories(kyt.kyt_home() / "ulkery" / "broken");
    // A cut-off JSON object. The endpoint must still be listed, as corrupt, and must not make the
    // whole command fail.
    std::ofstream(kyt.kyt_home() / "ulkery" / "broken" / "info.json") << "{";
  }
  auto r = daemon({"status"}, {{"NO_COLOR", "1"}});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  // The first id is wider than its column: it is printed in full and pushes the rest of its row to
  // the right, while the short id below is padded.
  EXPECT_EQ(r.out,
            "daemon: not running (kyt daemon start starts it, as do kyt endpoint run, kyt api …, kyt subnet create "
            "and kyt subnet join; kyt daemon status and kyt endpoint list do not)\n"
            "managed-by: manual (no registered service)\n"
            "subnets:\n"
            "  lab  nodes=1 endpoints=0\n"
            "local endpoints:\n"
            "  a-very-long-endpoint-identifier-x harness        ready=false alive=true\n"
            "  broken                       corrupt        ready=false alive=false\n");
  r = kyt.run({"--json", "daemon", "status"});
  EXPECT_NE(r.out.find("  \"subnets\": [\n    {\n      \"name\": \"lab\",\n      \"nodes\": 1,\n"
                       "      \"endpoints\": 0\n    }\n  ],\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("      \"id\": \"broken\",\n      \"state\": \"corrupt\",\n      \"address\": null,\n"
                       "      \"ready\": false,\n      \"alive\": false,\n      \"unbound\": false\n"),
            std::string::npos)
      << r.out;
}

// The peer pump records its first heartbeat a moment after the daemon
// answers (sooner or later depending on the machine), so status is asked once
// it has: a fresh heartbeat reads live.
TEST_F(DaemonCmd, StatusOfARunningDaemon) {
  ASSERT_TRUE(daemon({"start"}).exited_with(0));
  const std::string pid = std::to_string(daemon_pid());
  const fs::path heartbeat = kyt.kyt_home() / "identity" / "pump-heartbeat.json";
  std::uint64_t first_beat = 0;
  // An empty read means there is no heartbeat yet and the wait goes on. The first value seen is
  // kept as the lower bound for the one reported later.
  ASSERT_TRUE(eventually([&] {
    const std::string text = testing::read_file(heartbeat);
    if (text.empty()) return false;
    first_beat = std::stoull(text);
    return true;
  }));
  auto r = daemon({"status"}, {{"NO_COLOR", "1"}});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  // Rewritten every 5 s, the heartbeat reads live however long status took.
  std::smatch pump;
  ASSERT_TRUE(std::regex_search(r.out, pump, std::regex("\npeer pump: live \\(last tick [0-9]+s ago\\)\n"))) << r.out;
  // The age in the pump line varies, so the matched text is spliced into the expected output. It
  // brings its own newline at both ends, which is why the ")" before it has none. The match points
  // into r.out and must be used before r is assigned again.
  EXPECT_EQ(r.out,
            "daemon: running (pid " + pid +
                ")" + pump.str() +
                "broker image: 0.30.5 (matches installed)\n"
                "brain subscribers: healthy (none stall-evicted)\n"
                "managed-by: manual (no registered service)\n"
                "subnets: (none — this node is standalone)\n"
                "local endpoints: (none)\n");
  r = kyt.run({"--json", "daemon"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  std::smatch beat;
  ASSERT_TRUE(std::regex_search(r.out, beat, std::regex("\n  \"pump_heartbeat_ms\": ([0-9]+),\n"))) << r.out;
  // The pump may have written again since the first reading, so the value can be larger but never
  // smaller.
  EXPECT_GE(std::stoull(beat[1]), first_beat);
  // The heartbeat is spliced in the same way as above; everything else, including key order and
  // the closing newline, is compared exactly.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"running\": true,\n"
            "  \"pid\": \"" +
                pid +
                "\",\n"
                "  \"net_up\": true," + beat.str() +
                "  \"managed_by\": null,\n"
                "  \"managed_active\": null,\n"
                "  \"subnets\": [],\n"
                "  \"local_endpoints\": [],\n"
                "  \"broker_image\": \"0.30.5\",\n"
                "  \"broker_stale\": false,\n"
                "  \"stall_evict_count\": 0,\n"
                "  \"stall_evict_last_ms\": 0\n"
                "}\n");
}

// A heartbeat the peer pump of an earlier run left is not this run's: with
// the pump off, a fresh start has none, and nothing says the pump stalled.
TEST_F(DaemonCmd, AFreshStartDoesNotReadAnEarlierRunsHeartbeat) {
  fs::create_directories(kyt.kyt_home() / "identity");
  // With the pump off nothing overwrites the file planted below, so any heartbeat that status
  // showed could only be the old one.
  std::ofstream(kyt.kyt_home() / "daemon.json") << R"({"peer_pump":false})";
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // 477,000 ms before now, so the planted heartbeat is 7 minutes 57 seconds old when the daemon
  // starts.
  std::ofstream(kyt.kyt_home() / "identity" / "pump-heartbeat.json") << (now_ms - 477'000);
  ASSERT_TRUE(daemon({"start"}).exited_with(0));
  const auto r = daemon({"status"}, {{"NO_COLOR", "1"}});
  EXPECT_NE(r.out.find("\npeer pump: no heartbeat recorded\n"), std::string::npos) << r.out;
  // The subnet command reports on the pump too, so both its output streams are searched for a
  // stall message.
  const auto subnet = kyt.run({"subnet", "status"});
  EXPECT_EQ(subnet.out.find("STALLED"), std::string::npos) << subnet.out;
  EXPECT_EQ(subnet.err.find("STALLED"), std::string::npos) << subnet.err;
}

// The homes differ but the runtime folder is shared, so the two daemons must not mistake each
// other's sockets for their own: the second start must launch, and stopping one must leave the
// other running.
TEST_F(DaemonCmd, TwoDataHomesRunTwoDaemons) {
  ASSERT_TRUE(daemon({"start"}).exited_with(0));
  auto r = daemon({"start"}, other_home());
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_NE(r.err.find("DAEMON_STARTED\n"), std::string::npos) << r.err;
  const platform::Pid first = daemon_pid();
  const platform::Pid second = daemon_pid(other_home());
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);

  r = daemon({"stop"});
  EXPECT_EQ(r.err, "DAEMON_STOPPED\n");
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(first); }));
  EXPECT_TRUE(platform::pid_alive(second));
  r = daemon({"status"}, other_home());
  // Only the first line is compared, because the pump line further down depends on timing.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "daemon: running (pid " + std::to_string(second) + ")");
  EXPECT_EQ(daemon({"stop"}, other_home()).err, "DAEMON_STOPPED\n");
}

TEST_F(DaemonCmd, SecondDaemonOfAHomeLeavesNoTrace) {
  ASSERT_TRUE(daemon({"start"}).exited_with(0));
  const platform::Pid first = daemon_pid();
  // `run` is used here because `start` would already stop at "DAEMON_ALREADY_RUNNING" and never
  // reach the check inside the daemon.
  auto r = daemon({"run"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err, "DAEMON_EXIT: another daemon already serves this data home\n");
  // The refused daemon must not have written its own pid, or later pid file readers would be led
  // to a process that has ended.
  EXPECT_EQ(daemon_pid(), first);
  EXPECT_TRUE(platform::pid_alive(first));
}

TEST_F(DaemonCmd, SilentSeedSocketDoesNotHangCommands) {
  // Something holds the seed socket's name, accepts, and never answers.
  const fs::path run_dir = kyt.runtime_dir() / "kyt";
  ASSERT_TRUE(platform::ensure_private_runtime_dir(run_dir, ::geteuid()));
  // The socket name is derived from the data home, so the commands below connect to this listener
  // as if it were their daemon.
  const std::string name = proto::socket_names_for(kyt.kyt_home()).seed;
  auto listener = platform::listen_local_socket_in(run_dir, name);
  ASSERT_TRUE(listener) << listener.error().message();
  // Keeps the accepted connections open. If they were dropped, the commands would see a closed
  // connection at once instead of silence, and the case would not be tested. Only the acceptor
  // thread touches this until it is joined.
  std::vector<platform::LocalStream> held;
  std::atomic<bool> done{false};
  // Until the join below, use only EXPECT checks: a failed ASSERT would return from the test with
  // the thread still joinable, and its destructor would then end the whole process.
  std::thread acceptor([&] {
    while (true) {
      auto conn = listener->accept();
      if (!conn || done) return;
      held.push_back(std::move(*conn));
    }
  });
  auto r = daemon({"status"}, {{"NO_COLOR", "1"}});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "daemon: not running (kyt daemon start starts it, as do kyt endpoint run, kyt api …, kyt subnet create "
            "and kyt subnet join; kyt daemon status and kyt endpoint list do not)");
  r = daemon({"stop"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "DAEMON_NOT_RUNNING (already stopped)\n");
  // The order matters. The acceptor is blocked in accept and looks at the flag only after a
  // connection arrives, so the flag is set first and the connection then wakes it. The other way
  // round it could keep the connection, block again and hang the join.
  done = true;
  (void)platform::connect_local_socket_in(run_dir, name);
  acceptor.join();
}

// A killed brain is respawned by the supervisor after its back-off, with a
// new generation, and the log says why; the log starts with the broker's and
// the brain's headers.
TEST_F(DaemonCmd, KilledBrainIsRespawnedWithTheNextGeneration) {
  ASSERT_TRUE(daemon({"start"}).exited_with(0));
  const platform::Pid broker = daemon_pid();
  const fs::path ready = kyt.kyt_home() / "brain.ready";
  const fs::path log = kyt.kyt_home() / "logs" / "daemon.stderr.log";
  std::optional<platform::Pid> brain;
  // Waits for the process and for its ready file, since the file is read right below and may come
  // later than the process.
  ASSERT_TRUE(eventually([&] { return (brain = brain_of(broker)).has_value() && fs::exists(ready); }));
  // A result of 0 means the file begins with this text. The hash after it depends on the binary
  // and is not compared.
  EXPECT_EQ(testing::read_file(ready).find("{\"pid\":" + std::to_string(*brain) + ",\"generation\":0,\"exe_hash\":\""),
            0u)
      << testing::read_file(ready);
  // SIGKILL cannot be caught, so the brain gets no chance to leave in an orderly way; the log must
  // then name signal 9.
  ASSERT_EQ(::kill(static_cast<pid_t>(*brain), SIGKILL), 0);

  // The first back-off is 4 s; allow for a loaded machine.
  std::optional<platform::Pid> second;
  bool respawned = false;
  // Up to three full polling rounds are allowed, and the loop ends as soon as one of them
  // succeeds.
  for (int round = 0; round < 3 && !respawned; ++round) {
    respawned = eventually([&] {
      second = brain_of(broker);
      // A new pid alone is not enough, because the ready file may still be the one from generation
      // 0. Both must have changed before the log is read.
      return second && *second != *brain &&
             testing::read_file(ready).find("\"generation\":1,") != std::string::npos;
    });
  }
  ASSERT_TRUE(respawned) << testing::read_file(log);
  const std::string text = testing::read_file(log);
  EXPECT_NE(text.find("=== kyt broker stderr — generation 0 — pid " + std::to_string(broker) + " ==="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("BRAIN_EXIT: brain child ended (killed by signal 9) — respawning"), std::string::npos) << text;
  EXPECT_NE(text.find("BRAIN_RESTART: supervised respawn in 4s"), std::string::npos) << text;
  EXPECT_NE(text.find("=== kyt brain stderr — generation 1 — pid " + std::to_string(*second) + " ==="),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace kyt::cli
