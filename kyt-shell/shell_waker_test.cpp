#include "kyt-shell/shell_waker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "kyt-platform/child_process.h"
#include "kyt-platform/process_facts.h"
#include "kyt-shell/shell_files.h"
#include "kyt-shell/shell_test_support.h"
#include "test-support/eventually.h"

namespace kyt::shell {
namespace {

using namespace std::chrono_literals;
using kyt::testing::eventually;
using testing::PerchTree;
using testing::read_text;

TEST(WakerBackoff, DoublesUpToTheCapAndSaturates) {
  const WakerSettings s;
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{1, 1000},  {2, 2000},  {3, 4000},  {5, 16000},
                                                           {6, 32000}, {7, 60000}, {40, 60000}};
  for (const auto& [n, want] : cases) EXPECT_EQ(waker_backoff_ms(s, n), want) << n;
  EXPECT_EQ(waker_backoff_ms(WakerSettings{UINT64_MAX / 2, UINT64_MAX, 6}, 30), UINT64_MAX);
}

class WakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name = tree.add_owner_with_shell("own", "box");
    folder = tree.folder("own", name);
    deps.emit = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    deps.wake = [this](const std::filesystem::path&, std::string_view owner, std::string_view shell,
                       std::string_view adapter, const runtime::Shell&) -> std::expected<std::string, std::string> {
      std::lock_guard lock(mutex);
      wakes.push_back(std::string(owner) + "/" + std::string(shell) + "@" + std::string(adapter));
      if (wake_fails) return std::unexpected(std::string("relaunch failed"));
      return std::string("relaunched pid=7 (online at bind)");
    };
  }
  void TearDown() override {
    // Every waker ends before the recorders go.
    for (auto& [key, handle] : table.handles) {
      handle.cancel->store(true);
      stop_waker_process(tree.folder(key.first, key.second));
      if (handle.thread.joinable()) handle.thread.join();
    }
    table.handles.clear();
    for (WakerHandle& handle : table.ending) {
      if (handle.thread.joinable()) handle.thread.join();
    }
    table.ending.clear();
  }
  void use_wake_command(std::optional<std::string> command) {
    runtime::LoadedAdapter a = testing::shell_adapter("box");
    a.manifest.shell->wake_command = std::move(command);
    adapters = {a};
  }
  // A watcher that counts its runs and exits with `code`.
  void watcher_exiting(int code) {
    use_wake_command("sh -c \"echo run >> " + folder.string() + "/runs; exit " + std::to_string(code) + "\"");
  }
  void sweep() { sweep_wakers(tree.root(), adapters, tree.root() / "adapters", table, settings, deps); }
  bool all_finished() {
    std::lock_guard lock(table.mutex);
    for (const auto& [key, handle] : table.handles) {
      if (!handle.finished->load()) return false;
    }
    for (const WakerHandle& handle : table.ending) {
      if (!handle.finished->load()) return false;
    }
    return true;
  }
  std::size_t runs() {
    const std::string text = read_text(folder / "runs");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return lines;
  }

  PerchTree tree;
  std::string name;
  std::filesystem::path folder;
  std::vector<runtime::LoadedAdapter> adapters;
  WakerTable table;
  WakerSettings settings{0, 0, 6};
  WakerDeps deps;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> wakes;
  bool wake_fails = false;
};

TEST_F(WakerTest, ExitCode86WakesOnceAndEnds) {
  watcher_exiting(86);
  sweep();
  ASSERT_TRUE(eventually([&] { return all_finished(); }));
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(wakes, std::vector<std::string>{"own/" + name + "@box"});
  EXPECT_EQ(seen(), std::vector<std::string>{"SHELL_WAKE:own/" + name + ": relaunched pid=7 (online at bind)"});
  EXPECT_FALSE(std::filesystem::exists(folder / "waker.pid"));

  // Still offline (a forward leaves it so): the next pass starts anew.
  wake_fails = true;
  sweep();
  ASSERT_TRUE(eventually([&] { return all_finished() && seen().size() == 2; }));
  EXPECT_EQ(seen().back(), "SHELL_WAKE_FAIL:own/" + name + ": relaunch failed");
  EXPECT_EQ(runs(), 2u);
}

TEST_F(WakerTest, SixCrashExitsGiveUpUntilTheMarkerGoes) {
  watcher_exiting(0);
  sweep();
  ASSERT_TRUE(eventually([&] { return all_finished() && !seen().empty(); }));
  EXPECT_EQ(seen(), std::vector<std::string>{"WAKER_GAVE_UP:own/" + name +
                                             ": 6 consecutive crash-exits (cleared by the next relink/launch)"});
  EXPECT_EQ(runs(), 6u);
  EXPECT_TRUE(std::filesystem::exists(folder / "waker.gaveup"));
  EXPECT_TRUE(wakes.empty());

  sweep();  // given up: skipped
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs(), 6u);
  EXPECT_TRUE(table.handles.empty());

  clear_waker_gaveup(folder);
  settings.max_attempts = 1;
  sweep();
  ASSERT_TRUE(eventually([&] { return all_finished() && seen().size() == 2; }));
  EXPECT_EQ(runs(), 7u);
}

TEST_F(WakerTest, TemplateProblemsArePrintedOnEveryPass) {
  use_wake_command("watch {nope}");
  sweep();
  sweep();
  const std::string line = "WAKER_TEMPLATE:own/" + name + ": no value for substitution key {nope} in command: watch {nope}";
  EXPECT_EQ(seen(), (std::vector<std::string>{line, line}));
  lines.clear();
  use_wake_command("   ");
  sweep();
  EXPECT_EQ(seen(), std::vector<std::string>{"WAKER_TEMPLATE:own/" + name + ": empty wake_command"});
  lines.clear();
  use_wake_command(std::nullopt);  // no wake_command: silently skipped
  sweep();
  adapters.clear();  // unknown adapter: silently skipped
  sweep();
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(table.handles.empty());
}

TEST_F(WakerTest, AWatcherThatCannotStartGivesUpAtOnce) {
  use_wake_command("/no/such/watcher {id}");
  sweep();
  ASSERT_TRUE(eventually([&] { return all_finished() && !seen().empty(); }));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_TRUE(seen()[0].starts_with("WAKER_SPAWN_FAIL:own/" + name + ": ")) << seen()[0];
  EXPECT_TRUE(seen()[0].ends_with(" (giving up)")) << seen()[0];
  EXPECT_TRUE(std::filesystem::exists(folder / "waker.gaveup"));
}

TEST_F(WakerTest, GoingOnlineCancelsAndKillsTheWatcher) {
  use_wake_command("sleep 300");
  tree.set_status("own", name, "online");
  sweep();
  EXPECT_TRUE(table.handles.empty());  // never for a shell that is not offline

  tree.set_status("own", name, "offline");
  sweep();
  ASSERT_TRUE(eventually([&] { return read_pid_file(folder, kWakerPidFile).has_value(); }));
  const auto watcher = read_pid_file(folder, kWakerPidFile)->pid;
  EXPECT_TRUE(platform::pid_alive(watcher));
  sweep();  // a running waker is left alone
  EXPECT_EQ(read_pid_file(folder, kWakerPidFile)->pid, watcher);

  tree.set_status("own", name, "online");
  sweep();
  EXPECT_TRUE(table.handles.empty());
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(watcher); }));
  ASSERT_TRUE(eventually([&] { return all_finished(); }));
  sweep();  // the ended waker is joined
  EXPECT_TRUE(table.ending.empty());
  EXPECT_TRUE(seen().empty());  // a cancelled waker prints nothing
}

// A teardown runs in another process: it kills the watcher named in
// waker.pid and removes the shell's folder, and cannot reach the waker's
// cancel. The waker ends for good (no unrecorded watcher started again),
// and the next pass starts another shell's waker at once.
TEST_F(WakerTest, ATornDownShellsWakerEndsForGoodAndHoldsUpNoOther) {
  const std::filesystem::path runs_file = tree.root() / "torn-runs";
  use_wake_command("sh -c \"echo run >> " + runs_file.string() + "; exec sleep 60\"");
  // The watcher's kill comes before the folder goes, as in a teardown: the
  // waker takes it for a crash and pauses, as long as it would for real.
  settings = WakerSettings{1000, 1000, 6};
  sweep();
  ASSERT_TRUE(eventually([&] { return read_pid_file(folder, kWakerPidFile).has_value(); }));
  stop_waker_process(folder);
  ASSERT_TRUE(store::remove_shell(tree.root(), "own", name));
  ASSERT_TRUE(eventually([&] { return all_finished(); }));
  EXPECT_EQ(read_text(runs_file), "run\n");

  const std::string other = tree.add_shell("own", "box");
  sweep();
  ASSERT_TRUE(eventually([&] { return read_pid_file(tree.folder("own", other), kWakerPidFile).has_value(); }));
  EXPECT_TRUE(seen().empty());
}

// A shell torn down while its waker waits out a pause, then spawned again
// at the same slot, is another instance: the old waker ends without
// running a watcher for it or giving up in its folder, and the next pass
// gives the new shell a waker of its own, with every try it is due.
TEST_F(WakerTest, AShellSpawnedAgainAtTheSameSlotGetsAFreshWaker) {
  const std::filesystem::path runs_file = tree.root() / "slot-runs";
  const auto slot_runs = [&] {
    const std::string text = read_text(runs_file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  use_wake_command("sh -c \"echo run >> " + runs_file.string() + "; exit 1\"");
  settings = WakerSettings{400, 400, 6};
  sweep();
  ASSERT_TRUE(eventually([&] { return slot_runs() == 1 && !read_pid_file(folder, kWakerPidFile); }));
  // What `kyt shell teardown` and `kyt shell spawn` do, in other processes.
  stop_waker_process(folder);
  ASSERT_TRUE(store::remove_shell(tree.root(), "own", name));
  ASSERT_EQ(tree.add_shell("own", "box"), name);
  ASSERT_TRUE(eventually([&] { return all_finished(); }, 5s));
  EXPECT_EQ(slot_runs(), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder / "waker.gaveup"));
  EXPECT_TRUE(seen().empty());

  sweep();
  ASSERT_TRUE(eventually([&] { return all_finished() && !seen().empty(); }, 30s));
  EXPECT_EQ(slot_runs(), 7u);
  EXPECT_EQ(seen(), std::vector<std::string>{"WAKER_GAVE_UP:own/" + name +
                                             ": 6 consecutive crash-exits (cleared by the next relink/launch)"});
}

// A waker busy in its wake action when its shell goes online is cancelled
// without waiting for it: the pass goes on to the other shells.
TEST_F(WakerTest, ABusyWakerHoldsUpNoPass) {
  std::atomic<bool> release{false};
  deps.wake = [&](const std::filesystem::path&, std::string_view, std::string_view, std::string_view,
                  const runtime::Shell&) -> std::expected<std::string, std::string> {
    tree.set_status("own", name, "online");
    while (!release.load()) std::this_thread::sleep_for(10ms);
    return std::string("relaunched");
  };
  watcher_exiting(86);
  sweep();
  ASSERT_TRUE(eventually([&] { return tree.status("own", name) == "online"; }));
  tree.add_shell("own", "box");
  std::atomic<bool> swept{false};
  std::thread pass([&] {
    sweep();
    swept = true;
  });
  EXPECT_TRUE(eventually([&] { return swept.load(); }));  // while the first waker is still in its wake action
  EXPECT_TRUE(eventually([&] { return runs() == 2; }));   // the other shell's watcher ran
  release = true;
  pass.join();
  EXPECT_TRUE(eventually([&] { return all_finished(); }));
}

TEST_F(WakerTest, AWatcherLeftByAnEarlierBrainIsKilledFirst) {
  platform::SpawnSpec plan;
  plan.program = "sleep";
  plan.args = {"300"};
  auto old = platform::ChildProcess::spawn(plan);
  ASSERT_TRUE(old);
  ASSERT_TRUE(write_pid_file(folder, kWakerPidFile, static_cast<std::uint32_t>(old->pid())));
  watcher_exiting(86);
  sweep();
  auto exit = old->wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, std::nullopt);  // killed, not ended by itself
  ASSERT_TRUE(eventually([&] { return all_finished(); }));
  EXPECT_EQ(wakes.size(), 1u);
}

}  // namespace
}  // namespace kyt::shell
