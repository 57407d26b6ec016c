// Commands to a shell fed through its standard input, with the real binary
// and daemon: every `kyt shell cmd` reaches the program once and in order,
// whatever its terminal echoes, and one spooled while the program did not
// run is typed by the daemon once it runs again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kyt-blackbox/shell_outcome_test_support.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-proto/ipc_socket_names.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::ProcessResult;

class StdinShell : public testing::KytTest {
 protected:
  void TearDown() override { (void)kyt.run({"daemon", "stop", "--force"}, {{"KYT_FORCE_LAUNCH_RUNG", "injob"}}); }
  fs::path log_file() const { return kyt.root() / "in.log"; }
  fs::path go_file() const { return kyt.root() / "go"; }
  // A stdin shell adapter whose program binds, optionally turns its
  // terminal's echo off, then appends every line it reads to the log. It
  // ends at once while the go file is missing.
  void add_adapter(const std::string& name, bool echo) {
    const fs::path dir = kyt.root() / "src" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "prog.sh") << fmt::format(
        "[ -f '{}' ] || exit 0\n{}'{}' api bind-shell --link \"$1\"\n"
        "while IFS= read -r line; do printf '%s\\n' \"$line\" >> '{}'; done\n",
        go_file().string(), echo ? "" : "stty -echo\n", testing::kyt_binary().string(), log_file().string());
    std::ofstream(dir / "manifest.toml") << fmt::format(
        "[adapter]\nname = \"{}\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n"
        "[shell]\nspawn = 'sh {} {{link_token}}'\ncommand_receipt = \"stdin\"\n"
        "[shell.capabilities.on]\nargs = [\"n\"]\n",
        name, (dir / "prog.sh").string());
    auto r = kyt.run({"adapter", "add", dir.string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  ProcessResult cmd(const std::string& shell, int n) {
    return kyt.run({"shell", "cmd", "--owner", "o1", shell, "on", fmt::format("v{:02}", n)},
                   {{"KYT_FORCE_LAUNCH_RUNG", "injob"}});
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(log_file()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Whether the daemon's broker holds a session for `endpoint`.
  bool session_listed(const std::string& endpoint) const {
    auto scope = kyt.enter();
    auto name = proto::broker_socket_name();
    if (!name) return false;
    auto client = daemon::BrokerClient::connect(*name);
    if (!client) return false;
    auto sessions = client->sessions();
    if (!sessions) return true;  // not known: ask again
    return std::ranges::any_of(*sessions, [&](const proto::SessionInfo& s) { return s.endpoint == endpoint; });
  }
  // Each of commands 1..n arrived once, in order.
  void expect_in_order(int n) {
    ASSERT_TRUE(eventually([&] { return lines().size() >= static_cast<std::size_t>(n); }, std::chrono::seconds(30)))
        << testing::read_file(log_file());
    const auto got = lines();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(n)) << testing::read_file(log_file());
    for (int i = 0; i < n; ++i) EXPECT_NE(got[i].find(fmt::format("v{:02}", i + 1)), std::string::npos) << got[i];
  }
};

TEST_F(StdinShell, EveryCommandArrivesOnceInOrderWithEchoOnAndOff) {
  std::ofstream(go_file()) << "";
  for (const bool echo : {true, false}) {
    SCOPED_TRACE(echo ? "echo on" : "echo off");
    const std::string adapter = echo ? "lamp" : "dark";
    const std::string shell = adapter + "-0";
    fs::remove(log_file());
    ASSERT_NO_FATAL_FAILURE(add_adapter(adapter, echo));
    auto spawned = kyt.run({"shell", "spawn", adapter, "--owner", "o1"}, {{"KYT_FORCE_LAUNCH_RUNG", "injob"}});
    ASSERT_TRUE(spawned.exited_with(0)) << spawned.describe();
    for (int n = 1; n <= 10; ++n) {
      auto r = cmd(shell, n);
      EXPECT_TRUE(r.exited_with(0)) << r.describe();
      EXPECT_TRUE(testing::stdin_sent(shell, "on", r.err)) << n << ": " << r.err;
    }
    ASSERT_NO_FATAL_FAILURE(expect_in_order(10));
    auto torn = kyt.run({"shell", "teardown", shell, "--owner", "o1"});
    ASSERT_TRUE(torn.exited_with(0)) << torn.describe();
  }
}

TEST_F(StdinShell, ARowSpooledWhileTheProgramWasDownIsTypedByTheDaemonOnceItRunsAgain) {
  // The first run of the program ends at once (no go file), so the shell has
  // no session when the first command comes.
  ASSERT_NO_FATAL_FAILURE(add_adapter("lamp", true));
  auto spawned = kyt.run({"shell", "spawn", "lamp", "--owner", "o1"}, {{"KYT_FORCE_LAUNCH_RUNG", "injob"}});
  ASSERT_TRUE(spawned.exited_with(0)) << spawned.describe();
  ASSERT_TRUE(eventually([&] { return !session_listed("o1/shells/lamp-0"); }));
  auto first = cmd("lamp-0", 1);
  EXPECT_TRUE(first.exited_with(0)) << first.describe();
  EXPECT_EQ(first.err,
            "SHELL_SPOOLED:lamp-0 op=on (stdin delivery pending: no broker session for o1/shells/lamp-0 (shell "
            "offline?))\n");

  std::ofstream(go_file()) << "";
  auto relinked = kyt.run({"shell", "relink", "lamp-0", "--owner", "o1"}, {{"KYT_FORCE_LAUNCH_RUNG", "injob"}});
  ASSERT_TRUE(relinked.exited_with(0)) << relinked.describe();
  // Nothing but the daemon types it: the next command is sent only after it
  // arrived.
  ASSERT_TRUE(eventually([&] { return !lines().empty(); })) << testing::read_file(log_file());
  const fs::path daemon_log = kyt.kyt_home() / "logs" / "daemon.stderr.log";
  EXPECT_TRUE(eventually([&] {
    return testing::read_file(daemon_log).find("SHELL_STDIN_DELIVERED:o1/lamp-0: 1 pending frame(s) via stdin") !=
           std::string::npos;
  })) << testing::read_file(daemon_log);
  for (int n = 2; n <= 4; ++n) {
    auto r = cmd("lamp-0", n);
    EXPECT_TRUE(testing::stdin_sent("lamp-0", "on", r.err)) << r.describe();
  }
  ASSERT_NO_FATAL_FAILURE(expect_in_order(4));
}

}  // namespace
}  // namespace kyt
