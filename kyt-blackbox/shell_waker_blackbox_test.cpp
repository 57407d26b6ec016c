// The shell waker as a running daemon's brain runs it: watchers of offline
// shells, the wake they ask for, template errors, cancellation and a watcher
// left behind by an earlier brain.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "kyt-platform/child_process.h"
#include "kyt-platform/process_facts.h"
#include "kyt-store/shell_info_store.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool within(std::chrono::seconds limit, F done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::size_t waker_count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ShellWakerDaemon : public kyt::testing::KytTest {
 protected:
  void TearDown() override {
    (void)kyt.run({"daemon", "stop", "--force"});
    const std::string pid_text = kyt::testing::read_file(kyt.kyt_home() / "daemon.pid");
    if (!pid_text.empty()) platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(pid_text)));
    for (const fs::path& folder : {shell("wake"), shell("cancel"), shell("next"), shell("crashy-0")}) {
      for (const char* file : {"shell.pid", "waker.pid"}) {
        const std::string text = kyt::testing::read_file(folder / file);
        if (!text.empty()) platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(text)));
      }
    }
  }
  void add_shell_adapter(const std::string& name, const std::string& wake_command) {
    const fs::path dir =
        src.write(name + "/manifest.toml",
                  fmt::format("[adapter]\nname = \"{}\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = "
                              "\"0\"\n[shell]\nspawn = 'sh -c \"sleep 300\" {{link_token}}'\nwake_command = '{}'\n",
                              name, wake_command))
            .parent_path();
    auto r = kyt.run({"adapter", "add", dir.string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  fs::path shell(const std::string& name) const { return kyt.kyt_home() / "ulkery" / "scout" / "shells" / name; }
  void add_shell(const std::string& name, const std::string& adapter) {
    ASSERT_TRUE(store::ShellInfo::write(shell(name), store::new_shell_info("scout", adapter)));
  }
  std::string log() const { return kyt::testing::read_file(kyt.kyt_home() / "logs" / "daemon.stderr.log"); }

  kyt::testing::TempDir src;
};

TEST_F(ShellWakerDaemon, WatchersWakeRetryReportAndStop) {
  const fs::path perch = kyt.kyt_home() / "ulkery" / "scout";
  fs::create_directories(perch);
  std::ofstream(perch / "info.json") << R"({"id":"scout","started":"100","pid":0,"session_id":"s",)"
                                     << R"("state":"ready_agent","status":"online"})";
  add_shell_adapter("waking", "sh -c \"exit 86\"");
  add_shell_adapter("badwake", "watch {nope}");
  add_shell_adapter("waiting", "sleep 300");
  add_shell("wake", "waking");
  add_shell("bad", "badwake");
  add_shell("cancel", "waiting");

  // A watcher an earlier brain left running.
  platform::SpawnSpec plan;
  plan.program = "sleep";
  plan.args = {"300"};
  auto leftover = platform::ChildProcess::spawn(plan);
  ASSERT_TRUE(leftover);
  std::ofstream(shell("cancel") / "waker.pid") << leftover->pid();

  auto started = kyt.run({"daemon", "start"},
                         {{"KYT_FORCE_LAUNCH_RUNG", "injob"}, {"KYT_DISABLE_IPV4", "1"}, {"KYT_DISABLE_IPV6", "1"}});
  ASSERT_TRUE(started.exited_with(0)) << started.describe();

  // The leftover watcher is killed before the new one starts.
  auto ended = leftover->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, std::nullopt);

  // Exit 86: relaunched, and on the next pass the live program is found.
  const std::string woke = "SHELL_WAKE:scout/wake: relaunched pid=";
  ASSERT_TRUE(within(60s, [&] { return log().find(woke) != std::string::npos; })) << log();
  const std::string text = log();
  const auto at = text.find(woke) + woke.size();
  const std::string pid = text.substr(at, text.find(' ', at) - at);
  EXPECT_EQ(text.substr(at + pid.size(), 18), " (online at bind)\n");
  EXPECT_EQ(kyt::testing::read_file(shell("wake") / "shell.pid"), pid);
  EXPECT_EQ(kyt::testing::read_file(shell("wake") / "link.token").size(), 32u);
  ASSERT_TRUE(within(60s, [&] {
    return log().find("SHELL_WAKE:scout/wake: already relaunched pid=" + pid + " (online at bind)") !=
           std::string::npos;
  })) << log();

  // A bad template is reported on every pass.
  const std::string bad = "WAKER_TEMPLATE:scout/bad: no value for substitution key {nope} in command: watch {nope}\n";
  ASSERT_TRUE(within(60s, [&] { return waker_count_of(log(), bad) >= 2; })) << log();

  // Going online cancels the waiting watcher and kills it.
  std::string watcher;
  ASSERT_TRUE(within(60s, [&] {
    watcher = kyt::testing::read_file(shell("cancel") / "waker.pid");
    return !watcher.empty() && std::stoul(watcher) != static_cast<unsigned long>(leftover->pid());
  }));
  const auto watcher_pid = static_cast<platform::Pid>(std::stoul(watcher));
  EXPECT_TRUE(platform::pid_alive(watcher_pid));
  auto info = store::ShellInfo::read(shell("cancel"));
  ASSERT_TRUE(info);
  info->status = "online";
  ASSERT_TRUE(store::ShellInfo::write(shell("cancel"), *info));
  EXPECT_TRUE(within(60s, [&] { return !platform::pid_alive(watcher_pid); }));
  EXPECT_TRUE(within(10s, [&] { return !fs::exists(shell("cancel") / "waker.pid"); }));
  EXPECT_EQ(log().find("scout/cancel"), std::string::npos);  // a cancelled waker prints nothing
}

// `kyt shell teardown` of a watched shell ends its watcher for good, and the
// brain's next pass gives another shell its waker at once.
TEST_F(ShellWakerDaemon, ATornDownShellsWatcherEndsAndHoldsUpNoOtherShell) {
  const fs::path perch = kyt.kyt_home() / "ulkery" / "scout";
  fs::create_directories(perch);
  std::ofstream(perch / "info.json") << R"({"id":"scout","started":"100","pid":0,"session_id":"s",)"
                                     << R"("state":"ready_agent","status":"online"})";
  const fs::path runs = src.path() / "runs";
  add_shell_adapter("held", "sh -c \"echo {id} >> " + runs.string() + "; exec sleep 300\"");
  add_shell("hold", "held");
  auto started = kyt.run({"daemon", "start"},
                         {{"KYT_FORCE_LAUNCH_RUNG", "injob"}, {"KYT_DISABLE_IPV4", "1"}, {"KYT_DISABLE_IPV6", "1"}});
  ASSERT_TRUE(started.exited_with(0)) << started.describe();

  std::string watcher;
  ASSERT_TRUE(within(60s, [&] {
    watcher = kyt::testing::read_file(shell("hold") / "waker.pid");
    return !watcher.empty();
  })) << log();
  const auto watcher_pid = static_cast<platform::Pid>(std::stoul(watcher));
  auto torn = kyt.run({"shell", "teardown", "hold", "--owner", "scout"});
  ASSERT_TRUE(torn.exited_with(0)) << torn.describe();
  EXPECT_NE(torn.err.find("SHELL_TORNDOWN:hold"), std::string::npos) << torn.err;
  EXPECT_TRUE(within(30s, [&] { return !platform::pid_alive(watcher_pid); }));

  add_shell("next", "held");
  ASSERT_TRUE(within(60s, [&] { return !kyt::testing::read_file(shell("next") / "waker.pid").empty(); })) << log();
  ASSERT_TRUE(within(30s, [&] { return kyt::testing::read_file(runs).ends_with("next\n"); }));
  EXPECT_EQ(kyt::testing::read_file(runs), "hold\nnext\n");  // the torn-down shell's watcher never came back
}

// The issue's steps: a shell whose watcher crash-exits is torn down while
// its waker pauses, and spawned again at the same slot. The new shell's
// waker is its own: six runs of its watcher, with every pause, before it
// gives up, and the old one runs none for it.
TEST_F(ShellWakerDaemon, AShellSpawnedAgainAtTheSameSlotGetsAWakerOfItsOwn) {
  const fs::path perch = kyt.kyt_home() / "ulkery" / "scout";
  fs::create_directories(perch);
  std::ofstream(perch / "info.json") << R"({"id":"scout","started":"100","pid":0,"session_id":"s",)"
                                     << R"("state":"ready_agent","status":"online"})";
  const fs::path runs = src.path() / "runs";
  add_shell_adapter("crashy", "sh -c \"echo run >> " + runs.string() + "; exit 1\"");
  add_shell("crashy-0", "crashy");
  auto started = kyt.run({"daemon", "start"},
                         {{"KYT_FORCE_LAUNCH_RUNG", "injob"}, {"KYT_DISABLE_IPV4", "1"}, {"KYT_DISABLE_IPV6", "1"}});
  ASSERT_TRUE(started.exited_with(0)) << started.describe();
  // Two crash-exits: the waker now pauses two seconds.
  ASSERT_TRUE(within(60s, [&] { return waker_count_of(kyt::testing::read_file(runs), "run\n") == 2; })) << log();
  auto torn = kyt.run({"shell", "teardown", "crashy-0", "--owner", "scout"});
  ASSERT_TRUE(torn.exited_with(0)) << torn.describe();
  auto spawned = kyt.run({"shell", "spawn", "crashy", "--owner", "scout"});
  ASSERT_TRUE(spawned.exited_with(0)) << spawned.describe();
  ASSERT_TRUE(spawned.err.starts_with("SHELL_SPAWNED:crashy-0 ")) << spawned.err;
  const std::size_t before = waker_count_of(kyt::testing::read_file(runs), "run\n");
  const std::string gave_up = "WAKER_GAVE_UP:scout/crashy-0: 6 consecutive crash-exits";
  ASSERT_TRUE(within(90s, [&] { return log().find(gave_up) != std::string::npos; })) << log();
  EXPECT_EQ(waker_count_of(kyt::testing::read_file(runs), "run\n") - before, 6u) << log();
  EXPECT_EQ(waker_count_of(log(), "WAKER_GAVE_UP:scout/crashy-0"), 1u) << log();
}

}  // namespace
}  // namespace kyt::cli
