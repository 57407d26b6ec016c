// The real daemon found by the holder of its data home's lock when its
// sockets cannot be reached: a runtime folder removed under it (and made
// again), its record in the data home removed or rewritten. Status says it
// runs, stop ends it and says so, and it makes its sockets again so the
// next command reaches it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kyt-ipc/broker_query.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-platform/process_facts.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::eventually;
using kyt::testing::ProcessResult;

class DaemonReach : public testing::KytTest {
 protected:
  void TearDown() override {
    (void)daemon({"stop", "--force"});
    if (pid_ != 0 && platform::pid_alive(pid_) && platform::process_start_ticks(pid_) == ticks_) {
      platform::kill_process_tree(pid_);
    }
  }

  ProcessResult daemon(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"daemon"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::EnvOverrides env{{"KYT_FORCE_LAUNCH_RUNG", "injob"}, {"NO_COLOR", "1"}};
    if (!commands_runtime_dir_.empty()) env["XDG_RUNTIME_DIR"] = commands_runtime_dir_.string();
    return kyt.run(argv, env);
  }

  // Starts the daemon and notes its process.
  void start() {
    const ProcessResult started = daemon({"start"});
    ASSERT_TRUE(started.exited_with(0)) << started.describe();
    pid_ = static_cast<platform::Pid>(std::stoul(testing::read_file(kyt.kyt_home() / "daemon.pid")));
    ticks_ = platform::process_start_ticks(pid_);
    ASSERT_TRUE(ticks_);
  }

  // The daemon this test started, still the same process.
  bool same_daemon_runs() const { return platform::pid_alive(pid_) && platform::process_start_ticks(pid_) == ticks_; }

  std::string status_line() const {
    const std::string out = daemon({"status"}).out;
    return out.substr(0, out.find('\n'));
  }
  std::string running_line() const { return "daemon: running (pid " + std::to_string(pid_) + ")"; }
  std::string unreachable_line() const {
    return running_line() +
           " — its sockets are gone (its runtime folder was removed or moved); it makes them again once it can, and "
           "`kyt daemon stop` still stops it";
  }

  fs::path record() const { return kyt.kyt_home() / "daemon.sockets"; }

  platform::Pid pid_ = 0;
  std::optional<std::uint64_t> ticks_;
  // The runtime folder of the commands after the start (empty: the
  // daemon's own).
  fs::path commands_runtime_dir_;
};

// The user's session folder removed at logout and made again at the next
// login: meanwhile the daemon is said to run with its sockets gone and a
// start says why it cannot reach it; once the folder is back the daemon
// makes its sockets again and serves the next command. Removed for good,
// the daemon is still stopped by `kyt daemon stop`.
// What status says of a daemon that is not running is true: the commands
// it names as not starting it leave it down (as after a reboot), one it
// names as starting it brings it up.
TEST_F(DaemonReach, TheNotRunningLineNamesTheCommandsThatStartIt) {
  const std::string down =
      "daemon: not running (kyt daemon start starts it, as do kyt endpoint run, kyt api …, kyt subnet create and "
      "kyt subnet join; kyt daemon status and kyt endpoint list do not)";
  const testing::EnvOverrides env{{"KYT_FORCE_LAUNCH_RUNG", "injob"}, {"NO_COLOR", "1"}};
  EXPECT_EQ(status_line(), down);
  (void)kyt.run({"endpoint", "list"}, env);
  EXPECT_EQ(status_line(), down);
  // An api command starts it, even one that then fails.
  const ProcessResult api = kyt.run({"api", "capability"}, env);
  EXPECT_NE(api.err.find("NO_MANIFEST"), std::string::npos) << api.describe();
  EXPECT_TRUE(status_line().starts_with("daemon: running (pid ")) << status_line();
}

TEST_F(DaemonReach, RuntimeFolderRemovedUnderTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path session = kyt.runtime_dir();
  fs::remove_all(session);

  EXPECT_EQ(status_line(), unreachable_line());
  const ProcessResult start_meanwhile = daemon({"start"});
  EXPECT_TRUE(start_meanwhile.exited_with(1)) << start_meanwhile.describe();
  EXPECT_NE(start_meanwhile.err.find("DAEMON_START_FAIL: the daemon (pid " + std::to_string(pid_) +
                                     ") holds this data home but its sockets are gone"),
            std::string::npos)
      << start_meanwhile.err;
  EXPECT_TRUE(same_daemon_runs());

  // The login makes the session folder again.
  ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
  EXPECT_TRUE(eventually([&] { return status_line() == running_line(); })) << status_line();
  // Every socket listens again: the broker answers status's questions.
  EXPECT_NE(daemon({"status"}).out.find("(matches installed)"), std::string::npos) << daemon({"status"}).out;
  const ProcessResult again = daemon({"start"});
  EXPECT_EQ(again.err, "DAEMON_ALREADY_RUNNING\n") << again.describe();
  EXPECT_NE(testing::read_file(kyt.kyt_home() / "logs" / "daemon.stderr.log").find("SOCKETS_REMADE: "),
            std::string::npos);

  // Removed for good: the stop still ends it.
  fs::remove_all(session);
  EXPECT_EQ(status_line(), unreachable_line());
  const ProcessResult stop = daemon({"stop"});
  EXPECT_EQ(stop.err, "DAEMON_STOPPED\n") << stop.describe();
  EXPECT_TRUE(stop.exited_with(0));
  EXPECT_FALSE(same_daemon_runs());
  EXPECT_TRUE(status_line().starts_with("daemon: not running")) << status_line();
  EXPECT_NE(testing::read_file(kyt.kyt_home() / "logs" / "daemon.stderr.log").find("DAEMON_SIGTERM: "),
            std::string::npos);
}

// daemon.sockets removed, or rewritten to name another private folder: the
// daemon writes it again, and status and stop reach it meanwhile through
// its lock. The commands run from another session's runtime folder, so
// they find the daemon's sockets only through the record.
TEST_F(DaemonReach, SocketsRecordRemovedOrRewritten) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string served = (kyt.runtime_dir() / "kyt").string();
  EXPECT_EQ(testing::read_file(record()), served);
  commands_runtime_dir_ = kyt.root() / "other-session";
  ASSERT_EQ(::mkdir(commands_runtime_dir_.c_str(), 0700), 0);
  EXPECT_EQ(status_line(), running_line());

  fs::remove(record());
  const std::string without_record = status_line();
  EXPECT_TRUE(without_record == running_line() || without_record == unreachable_line()) << without_record;
  EXPECT_TRUE(eventually([&] { return testing::read_file(record()) == served; }));
  EXPECT_EQ(status_line(), running_line());

  const fs::path elsewhere = kyt.root() / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::ofstream(record(), std::ios::trunc) << elsewhere.string();
    // Until the daemon writes it again, commands look in the wrong folder:
    // status still names the daemon.
    const std::string seen = status_line();
    EXPECT_TRUE(seen == running_line() || seen == unreachable_line()) << seen;
    if (round == 0) {
      EXPECT_TRUE(eventually([&] { return testing::read_file(record()) == served; }));
      EXPECT_EQ(status_line(), running_line());
    }
  }
  const ProcessResult stop = daemon({"stop"});
  EXPECT_EQ(stop.err, "DAEMON_STOPPED\n") << stop.describe();
  EXPECT_FALSE(same_daemon_runs());
}

// daemon.sockets made a folder (empty, or with something in it) under a
// live daemon: until the daemon mends it, status and start say that the
// record does not read and name it; then the daemon writes it again (a
// folder with something in it moved aside, nothing lost) and serves
// commands from another session's runtime folder. A daemon that starts
// with a folder there mends it as well, at once.
TEST_F(DaemonReach, SocketsRecordMadeAFolder) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string served = (kyt.runtime_dir() / "kyt").string();
  commands_runtime_dir_ = kyt.root() / "other-session";
  ASSERT_EQ(::mkdir(commands_runtime_dir_.c_str(), 0700), 0);
  const std::string record_line = running_line() + " — its sockets cannot be found: cannot read " +
                                  record().string() +
                                  ": Is a directory (os error 21); it writes that record again once it can, and "
                                  "`kyt daemon stop` still stops it";
  for (const bool with_content : {false, true}) {
    SCOPED_TRACE(with_content);
    fs::remove(record());
    ASSERT_TRUE(fs::create_directory(record()));
    if (with_content) std::ofstream(record() / "kept") << "mine";
    const std::string seen = status_line();
    EXPECT_TRUE(seen == record_line || seen == running_line()) << seen;
    EXPECT_TRUE(eventually([&] { return testing::read_file(record()) == served; }));
    EXPECT_EQ(status_line(), running_line());
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(kyt.kyt_home())) {
      if (entry.path().filename().string().starts_with("daemon.sockets.damaged-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), with_content ? 1u : 0u);
    if (with_content) {
      EXPECT_EQ(testing::read_file(aside[0] / "kept"), "mine");
    }
  }
  // The daemon mends it within a look or two; a start meanwhile waits for
  // that rather than give a false reason.
  fs::remove(record());
  ASSERT_TRUE(fs::create_directory(record()));
  const ProcessResult again = daemon({"start"});
  EXPECT_EQ(again.err, "DAEMON_ALREADY_RUNNING\n") << again.describe();

  const ProcessResult stop = daemon({"stop"});
  EXPECT_EQ(stop.err, "DAEMON_STOPPED\n") << stop.describe();
  fs::remove(record());
  ASSERT_TRUE(fs::create_directory(record()));
  const ProcessResult started = daemon({"start"});
  EXPECT_TRUE(started.exited_with(0)) << started.describe();
  EXPECT_NE(started.err.find("DAEMON_STARTED"), std::string::npos) << started.describe();
  EXPECT_EQ(testing::read_file(record()), (commands_runtime_dir_ / "kyt").string());
  pid_ = static_cast<platform::Pid>(std::stoul(testing::read_file(kyt.kyt_home() / "daemon.pid")));
  ticks_ = platform::process_start_ticks(pid_);
}

// What a stopped daemon made in its runtime folder goes with it: no socket,
// no socket's lock file, nothing of the stop. Also once the folder was
// removed under it and its sockets made again in the folder made anew.
TEST_F(DaemonReach, AStoppedDaemonLeavesItsRuntimeFolderEmpty) {
  const fs::path folder = kyt.runtime_dir() / "kyt";
  const auto entries = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    return names;
  };
  for (const bool folder_made_again : {false, true}) {
    SCOPED_TRACE(folder_made_again);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_FALSE(entries().empty());
    if (folder_made_again) {
      fs::remove_all(kyt.runtime_dir());
      ASSERT_EQ(::mkdir(kyt.runtime_dir().c_str(), 0700), 0);
      ASSERT_TRUE(eventually([&] { return status_line() == running_line(); })) << status_line();
    }
    // A command that reaches the broker on the way.
    EXPECT_NE(daemon({"status"}).out.find("(matches installed)"), std::string::npos);
    const ProcessResult stop = daemon({"stop"});
    ASSERT_EQ(stop.err, "DAEMON_STOPPED\n") << stop.describe();
    EXPECT_EQ(entries(), std::vector<std::string>{}) << "left in " << folder;
  }
}

// A plain stop refuses while the daemon hosts a session, also when its
// sockets are gone (its runtime folder removed): it learns what it hosts
// from the daemon's records, and the session lives on. A forced stop then
// ends it.
TEST_F(DaemonReach, APlainStopRefusesWhatTheDaemonHostsWhenItsSocketsAreGone) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::optional<std::uint32_t> program;
  {
    const auto entered = kyt.enter();
    auto client = daemon::connect_broker_for_query(std::chrono::seconds(20));
    ASSERT_TRUE(client) << client.error().text();
    proto::SpawnReq spawn;
    spawn.program = "/bin/sleep";
    spawn.args = {"3000"};
    spawn.rows = 24;
    spawn.cols = 80;
    spawn.endpoint = "nf1";
    auto spawned = client->spawn(spawn);
    ASSERT_TRUE(spawned) << spawned.error().text();
    program = spawned->pid;
  }
  ASSERT_TRUE(program);
  const std::string refused =
      "DAEMON_STOP_REFUSED: the daemon is hosting 1 live session(s) that stopping would kill: nf1. Re-run with `kyt "
      "daemon stop --force` to stop anyway — they come back on the next `kyt daemon start` — or leave the daemon "
      "running.\n";
  for (const bool folder_removed : {false, true}) {
    SCOPED_TRACE(folder_removed);
    if (folder_removed) {
      fs::remove_all(kyt.runtime_dir());
      ASSERT_EQ(status_line(), unreachable_line());
    }
    const ProcessResult stop = daemon({"stop"});
    EXPECT_TRUE(stop.exited_with(3)) << stop.describe();
    EXPECT_EQ(stop.err, refused);
    EXPECT_TRUE(same_daemon_runs());
    EXPECT_TRUE(platform::pid_alive(*program));
  }
  const ProcessResult forced = daemon({"stop", "--force"});
  EXPECT_EQ(forced.err, "DAEMON_STOPPED\n") << forced.describe();
  EXPECT_FALSE(same_daemon_runs());
  EXPECT_FALSE(platform::pid_alive(*program));
}

// The runtime folder removed as a forced stop begins, at two moments (as
// soon as the stop holds its lock; as soon as it has marked): every try
// says DAEMON_STOPPED and leaves neither the daemon nor its sessions.
TEST_F(DaemonReach, RuntimeFolderRemovedAsAForcedStopBegins) {
  const fs::path stop_lock = daemon::stop_lock_path(kyt.kyt_home());
  const fs::path mark = daemon::stop_mark_path(kyt.kyt_home());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    if (!fs::exists(kyt.runtime_dir())) {
      ASSERT_EQ(::mkdir(kyt.runtime_dir().c_str(), 0700), 0);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<std::uint32_t> programs;
    {
      const auto entered = kyt.enter();
      auto client = daemon::connect_broker_for_query(std::chrono::seconds(20));
      ASSERT_TRUE(client) << client.error().text();
      for (int i = 0; i < 5; ++i) {
        proto::SpawnReq spawn;
        spawn.program = "/bin/sleep";
        spawn.args = {"3000"};
        spawn.rows = 24;
        spawn.cols = 80;
        spawn.endpoint = "nf" + std::to_string(i);
        auto spawned = client->spawn(spawn);
        ASSERT_TRUE(spawned && spawned->pid) << (spawned ? "no pid" : spawned.error().text());
        programs.push_back(*spawned->pid);
      }
    }
    const std::string mark_before = daemon::read_stop_mark(mark);
    ProcessResult stop;
    std::thread stopper([&] { stop = daemon({"stop", "--force"}); });
    const bool at_mark = round % 2 == 1;
    // Looked at without a pause, so the removal follows the moment closely.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool began = false;
    while (!began && std::chrono::steady_clock::now() < until) {
      began = at_mark ? daemon::read_stop_mark(mark) != mark_before : daemon::stop_under_way_at(stop_lock);
    }
    fs::remove_all(kyt.runtime_dir());
    stopper.join();
    EXPECT_TRUE(began);
    EXPECT_EQ(stop.err, "DAEMON_STOPPED\n") << stop.describe();
    EXPECT_TRUE(stop.exited_with(0));
    EXPECT_FALSE(same_daemon_runs());
    for (const std::uint32_t program : programs) EXPECT_FALSE(platform::pid_alive(program)) << program;
    if (same_daemon_runs()) platform::kill_process_tree(pid_);
  }
}

}  // namespace
}  // namespace kyt::cli
