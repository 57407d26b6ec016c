// Everything a purge removes, on the real binary with its daemon running:
// an endpoint that listened, has a message queued, a shell whose program
// runs, a shell whose waker's watcher runs, a context tree, access,
// visibility and recent-projects entries. After `PURGED` none of them is
// left or running.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/endpoint_test_support.h"
#include "kyt-context/context_store.h"
#include "kyt-identity/access_store.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-platform/process_facts.h"
#include "kyt-store/shell_info_store.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

// The node own3 grants access to, which gives the purge an entry to remove from access.json.
const std::string kOtherNode(64, 'c');

// One endpoint, own3, gathers every kind of record while a real daemon runs, then a single purge
// must clear them all. Processes the test sees start are noted in `started`, so they can be ended
// even when an ASSERT stops the test halfway.
class EndpointPurgeList : public testing::KytTest {
 protected:
  void TearDown() override {
    // The shell programs and watchers sleep for 300 s, so without this a failed test could leave
    // them running after it.
    for (platform::Pid pid : started) platform::kill_process_tree(pid);
    (void)kyt.run({"daemon", "stop", "--force"});
  }
  fs::path perch() const { return kyt.kyt_home() / "ulkery" / "own3"; }
  fs::path shell(const std::string& name) const { return perch() / "shells" / name; }
  void add_shell_adapter(const std::string& name, const std::string& extra) {
    // `extra` is added right after the `spawn` line, so a key passed in it, such as
    // `wake_command`, belongs to the `[shell]` table. The doubled braces are fmt's escape: the
    // manifest receives `{link_token}`.
    const fs::path dir =
        src.write(name + "/manifest.toml",
                  fmt::format("[adapter]\nname = \"{}\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = "
                              "\"0\"\n[shell]\nspawn = 'sh -c \"sleep 300\" {{link_token}}'\n{}",
                              name, extra))
            .parent_path();
    auto r = kyt.run({"adapter", "add", dir.string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  std::string branches() const {
    auto r = testing::run_process({"/usr/bin/git", "-C", (kyt.kyt_home() / "tracked" / ".seed.git").string(), "branch",
                                   "--list"},
                                  testing::ProcessOptions{testing::clean_env(), std::nullopt, 30s, {}});
    return r.out;
  }
  // The live process a pid file names; 0 when none.
  static platform::Pid live_pid_in(const fs::path& file) {
    const std::string text = read_file(file);
    if (text.empty()) return 0;
    // stoul stops at the first character that is not a digit, so a trailing newline does no harm,
    // but text that does not start with a number throws.
    const auto pid = static_cast<platform::Pid>(std::stoul(text));
    // A file that names a dead process gives 0, the same as no file, so callers can poll until a
    // live one shows up.
    return platform::pid_alive(pid) ? pid : 0;
  }

  testing::TempDir src;
  std::vector<platform::Pid> started;
};

TEST_F(EndpointPurgeList, NothingOfThePurgeListIsLeftOrRunningAfterPurged) {
  add_shell_adapter("wkprobe", "");
  // Only this adapter has a `wake_command`, so the shell that uses it is the one meant to get a
  // watcher.
  add_shell_adapter("wkwait", "wake_command = 'sleep 300'\n");
  auto daemon = kyt.run({"daemon", "start"},
                        {{"KYT_FORCE_LAUNCH_RUNG", "injob"}, {"KYT_DISABLE_IPV4", "1"}, {"KYT_DISABLE_IPV6", "1"}});
  ASSERT_TRUE(daemon.exited_with(0)) << daemon.describe();

  // The steps: a listener, a shell of it, the listener stopped.
  cli::test::BackgroundKyt ready(kyt, {"ready", "own3"}, kyt.root() / "ready");
  // The listener must be up before the shell is spawned, since own3 is named as its owner.
  ASSERT_TRUE(ready.wait_err("READY:own3\n")) << ready.err();
  auto spawned = kyt.run({"shell", "spawn", "wkprobe", "--owner", "own3"});
  ASSERT_TRUE(spawned.exited_with(0)) << spawned.describe();
  // The spawned shell's folder is the adapter's name with `-0` added. The pid is kept now because
  // the file goes with the perch, and the check after the purge needs the number.
  const platform::Pid program = live_pid_in(shell("wkprobe-0") / "shell.pid");
  ASSERT_NE(program, 0) << spawned.err;
  started.push_back(program);
  // A shell the brain's waker watches (it looks every 5 s).
  {
    auto scope = kyt.enter();
    // The record is written directly and no program is spawned for it. The running daemon has to
    // find the folder by itself and start the watcher.
    ASSERT_TRUE(store::ShellInfo::write(shell("wk"), store::new_shell_info("own3", "wkwait")));
  }
  platform::Pid watcher = 0;
  // With a look every 5 s, 30 s leaves room for about six. The assignment inside the lambda keeps
  // the pid that ended the wait.
  ASSERT_TRUE(testing::eventually([&] { return (watcher = live_pid_in(shell("wk") / "waker.pid")) != 0; }, 30s));
  started.push_back(watcher);
  // The listener is stopped first so that the plain purge below is not refused as online, and so
  // that the next message waits in the spool instead of being delivered.
  auto stopped = kyt.run({"endpoint", "stop", "own3"});
  ASSERT_TRUE(stopped.exited_with(0)) << stopped.describe();
  EXPECT_EQ(ready.wait(), 0) << ready.err();
  auto queued = kyt.run({"send", "own3", "--from", "x1"}, {}, "kept for the next listener");
  ASSERT_TRUE(queued.exited_with(0)) << queued.describe();
  // `QUEUED` confirms that a message is waiting, so the purge meets a spool with something in it.
  ASSERT_EQ(queued.err, "QUEUED:own3\n");
  // The records beside the perch.
  const fs::path lists = kyt.kyt_home() / "recent_home_projects";
  fs::create_directories(lists);
  std::ofstream(lists / "own3") << "/srv/one\n";
  // A listener row and ready marker as a listener that ran through a crash
  // leaves them.
  testing::mark_listening(kyt, "own3");
  {
    auto scope = kyt.enter();
    auto ctx = context::context_store_root();
    ASSERT_TRUE(ctx);
    auto live = context::ensure_live_context(*ctx, "own3");
    ASSERT_TRUE(live);
    // Written between making the live context and committing it, so the commit has this text to
    // take into the branch `a-own3`.
    std::ofstream(*live) << "was reading the ledger\n";
    ASSERT_TRUE(context::commit_agent_context(*ctx, "own3", "ctx"));
    ASSERT_TRUE(store::AccessStore::update([&](store::AccessStore& s) {
      s.grant_node("own3", kOtherNode);
      return true;
    }));
    ASSERT_TRUE(store::VisibilityStore::update([&](store::VisibilityStore& s) {
      s.set_sync_subnets("own3", {"home"});
      return true;
    }));
  }
  // Checked beforehand so that finding no turns lock after the purge proves a removal.
  ASSERT_TRUE(fs::exists(kyt.kyt_home() / "ulkery" / ".turns" / "own3"));

  auto purged = kyt.run({"endpoint", "purge", "own3", "--yes"});
  ASSERT_TRUE(purged.exited_with(0)) << purged.describe();
  // Only the last line is fixed, which leaves room for lines about what the purge ended on the
  // way.
  ASSERT_TRUE(purged.err.ends_with("PURGED:own3\n")) << purged.err;

  // One row per item of the purge list: what would be left or running.
  const struct {
    const char* what;
    // Runs when called, after the purge, and returns true if the item is still there. The lambdas
    // capture by reference, so `program` and `watcher` are the pids noted earlier.
    std::function<bool()> left;
  } items[] = {
      {"perch records", [&] { return fs::exists(perch() / "info.json"); }},
      {"spool", [&] { return fs::exists(perch() / "spool.db"); }},
      {"perch tree", [&] { return fs::exists(perch()); }},
      {"turns lock", [&] { return fs::exists(kyt.kyt_home() / "ulkery" / ".turns" / "own3"); }},
      {"listener row", [&] { return testing::has_listener_row(kyt, "own3"); }},
      {"ready marker", [&] { return fs::exists(perch() / "ready"); }},
      {"shell folders", [&] { return fs::exists(perch() / "shells"); }},
      {"shell program", [&] { return platform::pid_alive(program); }},
      {"waker's watcher", [&] { return platform::pid_alive(watcher); }},
      {"context tree", [&] { return fs::exists(kyt.kyt_home() / "tracked" / "agents" / "own3"); }},
      {"context branch", [&] { return branches().find("a-own3") != std::string::npos; }},
      {"recent-projects list", [&] { return fs::exists(lists / "own3"); }},
      {"access entries",
       [&] { return read_file(kyt.kyt_home() / "identity" / "trust" / "access.json").find("own3") != std::string::npos; }},
      {"visibility entries",
       [&] { return read_file(kyt.kyt_home() / "identity" / "visibility.json").find("own3") != std::string::npos; }},
  };
  // Each item is looked at once, without waiting: by the time the command has printed PURGED and
  // exited, everything must already be gone. EXPECT lets the loop go on and name every item that
  // is left.
  for (const auto& item : items) EXPECT_FALSE(item.left()) << item.what << " is left after PURGED:own3";
  // The brain's waker starts no watcher for the shell that went.
  EXPECT_FALSE(testing::eventually([&] { return fs::exists(shell("wk")); }, 6s)) << "the waker made its folder again";
}

}  // namespace
}  // namespace kyt
