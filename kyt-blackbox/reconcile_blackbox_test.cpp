// The brain's live-host reconcile under the real daemon: programs hosted
// with `kyt endpoint run --start` come back after a daemon restart, and one
// that ended by itself stops being listed as running.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kyt-ipc/broker_client.h"
#include "kyt-blackbox/subnet_test_support.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_socket_names.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testing::eventually;

// The hosted program notes its pid and its arguments, then waits.
constexpr std::string_view kHost = "#!/bin/sh\necho \"$$ $*\" >> \"$KYT_HOME/started-$1.txt\"\nexec sleep 1000\n";

using kyt::testing::read_file;

using kyt::testing::lines_of;

// The tests compare three views of a hosted program: the file to which it adds a line at each
// start, the sessions the broker holds, and the status word that `kyt endpoint list` prints. They
// change at different moments, which is why most checks wait.
class ReconcileRoad : public testing::KytTest {
 protected:
  // NO_COLOR keeps colour codes out of the listing, which is searched as plain text.
  const testing::EnvOverrides env_{{"KYT_FORCE_LAUNCH_RUNG", "injob"},
                                   {"KYT_DISABLE_IPV4", "1"},
                                   {"KYT_DISABLE_IPV6", "1"},
                                   {"NO_COLOR", "1"}};
  testing::TempDir src_;

  void SetUp() override {
    src_.write("host/host.sh", kHost);
    // The manifest names host.sh itself as the command instead of handing it to `sh`, so the file
    // needs its execute bit.
    fs::permissions(src_.path() / "host" / "host.sh", fs::perms::owner_all, fs::perm_options::add);
    // `{id}` reaches the script as `$1` and so names its file: endpoint ep1 writes
    // started-ep1.txt, the path that started() builds.
    src_.write("host/manifest.toml",
               "[adapter]\nname = \"hoster\"\nkind = \"harness\"\nversion = \"1.0\"\nmin_kyt_core_version = "
               "\"0.1\"\n\n[session.self]\ncommand = \"host.sh {id}\"\n");
    auto r = run({"adapter", "add", (src_.path() / "host").string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  void TearDown() override {
    (void)run({"daemon", "stop", "--force"});
    const std::string pid_text = read_file(kyt.kyt_home() / "daemon.pid");
    if (!pid_text.empty()) platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(pid_text)));
    // A hosted program may outlive the daemon, so each start noted in the files is ended as well.
    // An endpoint that a test never started has no lines and is passed over.
    for (const std::string id : {"ep1", "ep2"}) {
      for (const std::string& line : lines_of(read_file(started(id)))) {
        // A line reads like "1234 ep1"; std::stoul takes the leading digits and stops at the
        // space.
        platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(line)));
      }
    }
  }
  testing::ProcessResult run(const Args& args) { return kyt.run(args, env_); }
  fs::path started(const std::string& id) const { return kyt.kyt_home() / ("started-" + id + ".txt"); }
  std::string daemon_log() const { return read_file(kyt.kyt_home() / "logs" / "daemon.stderr.log"); }
  // The pid of the newest start of the program, 0 before the first.
  platform::Pid newest_pid(const std::string& id) const {
    // The script replaces itself by `exec sleep`, which keeps the pid, so the number it noted is
    // still that of the running program.
    const auto lines = lines_of(read_file(started(id)));
    return lines.empty() ? 0 : static_cast<platform::Pid>(std::stoul(lines.back()));
  }
  // The endpoint ids the daemon's broker hosts now.
  std::vector<std::string> hosted() {
    // The socket name is worked out in the test's own process from no argument, so the data home
    // has to be entered first and stay entered while the client is in use.
    auto scope = kyt.enter();
    auto socket = proto::broker_socket_name();
    // A broker that cannot be reached gives the same empty list as one without sessions, so a
    // caller can simply keep asking for a certain id while the daemon comes up.
    if (!socket) return {};
    auto client = daemon::BrokerClient::connect(*socket);
    if (!client) return {};
    auto rows = client->sessions();
    std::vector<std::string> ids;
    if (rows) {
      for (const auto& row : *rows) ids.push_back(row.endpoint);
    }
    return ids;
  }
  // The status word `kyt endpoint list` shows for the endpoint.
  std::string listed_status(const std::string& id) {
    auto r = run({"endpoint", "list"});
    for (const std::string& line : lines_of(r.out)) {
      // The id must stand as a whole word, at the start of the line or between spaces: "ep1" does
      // not match a row for "ep10".
      if (line.find(" " + id + " ") == std::string::npos && !line.starts_with(id + " ")) continue;
      for (const char* word : {"UNBOUND", "OFFLINE", "ONLINE"}) {
        if (line.find(word) != std::string::npos) return word;
      }
    }
    // An endpoint without a row, or with none of the three words in it, gives an empty text, which
    // equals no status a test waits for.
    return "";
  }
};

TEST_F(ReconcileRoad, HostedProgramComesBackAfterAForcedDaemonRestart) {
  auto r = run({"endpoint", "run", "--adapter", "hoster", "--id", "ep1", "--start"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // Must hold before the pid is taken, or `first` would be 0 and any later start would look like a
  // new one.
  ASSERT_TRUE(eventually([&] { return newest_pid("ep1") != 0; })) << daemon_log();
  const platform::Pid first = newest_pid("ep1");

  r = run({"daemon", "stop", "--force"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // With the first program gone, the one seen after the restart cannot be a survivor.
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(first); }));
  r = run({"daemon", "start"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();

  // The file keeps its old line, so the newest pid stays `first` until the second start adds its
  // own. The test against 0 rules out a read that found no line.
  ASSERT_TRUE(eventually([&] { return newest_pid("ep1") != first && newest_pid("ep1") != 0; })) << daemon_log();
  const platform::Pid second = newest_pid("ep1");
  EXPECT_TRUE(platform::pid_alive(second));
  EXPECT_TRUE(eventually([&] { return hosted() == std::vector<std::string>{"ep1"}; }));
  EXPECT_TRUE(eventually([&] {
    return daemon_log().find("DAEMON_RESTART_RESUME:ep1: resuming session ") != std::string::npos;
  })) << daemon_log();
  // Hosted, so neither marked offline nor started twice.
  EXPECT_EQ(listed_status("ep1"), "UNBOUND");
  // One line for the first start and one for the resumed one; a third would mean a double start.
  EXPECT_EQ(lines_of(read_file(started("ep1"))).size(), 2u);
}

TEST_F(ReconcileRoad, ProgramThatEndedByItselfIsNoLongerListedAsRunning) {
  // A perch left unbound by a run that is over: the first pass marks it
  // offline, which shows that the start-up steps are behind us.
  const fs::path probe = kyt.kyt_home() / "ulkery" / "probe";
  fs::create_directories(probe);
  std::ofstream(probe / "info.json") << R"({"id":"probe","started":"1","pid":)" << testing::dead_pid()
                                     << R"(,"session_id":"","state":"live_agent","status":"unbound"})";
  auto r = run({"endpoint", "run", "--adapter", "hoster", "--id", "ep2", "--start"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  ASSERT_TRUE(eventually([&] { return hosted() == std::vector<std::string>{"ep2"} && newest_pid("ep2") != 0; }));
  // Has to come before the kill: once the probe is marked offline, a reconcile pass has run while
  // ep2 was hosted, and the next check shows that it left ep2 alone.
  ASSERT_TRUE(eventually([&] { return daemon_log().find("LIVENESS_RECONCILE_OFFLINE:probe:") != std::string::npos; }))
      << daemon_log();
  EXPECT_EQ(listed_status("ep2"), "UNBOUND");

  // Ends the program behind the daemon's back, with no `kyt` command asking for it, so the change
  // of status has to come from the reconcile.
  platform::kill_process_tree(newest_pid("ep2"));
  EXPECT_TRUE(eventually([&] { return listed_status("ep2") == "OFFLINE"; })) << run({"endpoint", "list"}).out;
  EXPECT_TRUE(eventually([&] {
    return daemon_log().find("LIVENESS_RECONCILE_OFFLINE:ep2: no live broker session (dead harness)\n") !=
           std::string::npos;
  })) << daemon_log();
  // Unlike after a daemon restart, the program is not brought back.
  EXPECT_TRUE(hosted().empty());
}

}  // namespace
}  // namespace kyt
