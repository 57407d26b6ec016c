#include "kyt-daemon/daemon_main.h"

#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "kyt-context/context_store.h"
#include "kyt-daemon/stale_index_locks.h"
#include "kyt-platform/runtime_dir.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(InstanceLock, SecondDaemonOfADataHomeIsRefused) {
  testing::TempDir dir;
  const fs::path path = platform::daemon_lock_path(dir.path() / "home1");
  EXPECT_EQ(path, dir.path() / "home1" / "daemon.lock");
  fs::create_directories(dir.path() / "home1");
  fs::create_directories(dir.path() / "home2");
  auto first = acquire_instance_lock_at(path, milliseconds(0));
  ASSERT_TRUE(first);
  // A holder that serves is named as a daemon at once; one that kept the
  // lock through the wait without serving is named by its lock file.
  auto second = acquire_instance_lock_at(path, milliseconds(60000), [] { return true; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "another daemon already serves this data home");
  auto waited = acquire_instance_lock_at(path, milliseconds(100), [] { return false; });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "another process holds this data home's lock (" + path.string() +
                                       ") and has not served; this daemon waited 100 ms for it");
  // Another data home has its own lock.
  EXPECT_TRUE(acquire_instance_lock_at(platform::daemon_lock_path(dir.path() / "home2"), milliseconds(0)));
  first->release();
  EXPECT_TRUE(acquire_instance_lock_at(path, milliseconds(0)));
}

// A daemon that waited for the lock while its holder was stopped does not
// take over: once it has the lock it sees the stop and gives the lock back.
TEST(InstanceLock, StopWhileWaitingEndsTheWaiter) {
  testing::TempDir dir;
  const fs::path lock = platform::daemon_lock_path(dir.path());
  const fs::path mark = stop_mark_path(dir.path());
  const auto stop_came = stop_came_since_start(mark);
  EXPECT_FALSE(stop_came());
  auto holder = acquire_instance_lock_at(lock, milliseconds(0), {}, stop_came);
  ASSERT_TRUE(holder);
  EXPECT_TRUE(instance_lock_held(lock));
  ASSERT_TRUE(write_stop_mark(mark));
  EXPECT_TRUE(stop_came());
  holder->release();
  EXPECT_FALSE(instance_lock_held(lock));
  auto waiter = acquire_instance_lock_at(lock, milliseconds(3000), {}, stop_came);
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().text(), kStoppedWhileStarting);
  EXPECT_FALSE(instance_lock_held(lock)) << "the waiter gave the lock back";
}

// The last look before serving: a stop since this daemon's process started
// (the mark rewritten since the look was set up, or written surely after the
// start) keeps it from serving; no mark, or a mark older than the process,
// does not.
TEST(ServeUnlessStopped, AStopSinceTheStartKeepsTheDaemonFromServing) {
  const auto none = [](const fs::path&) {};
  const auto stop = [](const fs::path& mark) { ASSERT_TRUE(write_stop_mark(mark)); };
  // A stop of long ago: written one nanosecond after boot.
  const auto old_stop = [](const fs::path& mark) { std::ofstream(mark) << "1 1"; };
  // A stop of another boot, at a time of its clock that this boot's clock
  // passes while the daemon starts.
  const auto other_boot = [](const fs::path& mark) {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const std::uint64_t soon = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                               static_cast<std::uint64_t>(now.tv_nsec) + 20'000'000u;
    std::ofstream(mark) << "1 " << soon << " 00000000-0000-0000-0000-000000000000";
  };
  // This boot's clock passes that time before the last look.
  const auto after_it = [](const fs::path&) { std::this_thread::sleep_for(std::chrono::milliseconds(40)); };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before_start;
    std::function<void(const fs::path&)> after_start;
    bool serves;
  };
  const Case cases[] = {
      {"no stop", none, none, true},
      {"a stop before the process", old_stop, none, true},
      {"a stop of another boot", other_boot, after_it, true},
      {"a stop while starting", none, stop, false},
      {"a stop after an old one", old_stop, stop, false},
      {"a stop marked before the look was set up", stop, none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path mark = stop_mark_path(dir.path());
    c.before_start(mark);
    const auto stop_came = stop_came_since_start(mark);
    c.after_start(mark);
    bool served = false;
    const auto result = serve_unless_stopped(stop_came, [&served]() -> proto::IpcResult<void> {
      served = true;
      return {};
    });
    EXPECT_EQ(served, c.serves);
    EXPECT_EQ(result.has_value(), c.serves);
    if (!result) {
      EXPECT_EQ(result.error().text(), kStoppedWhileStarting);
    }
  }
}

struct StopRetry {};

TEST(NetRetry, DelaysGrowToThirtySeconds) {
  testing::KytEnv env;
  const auto entered = env.enter();
  std::vector<std::chrono::seconds> sleeps;
  const auto sleep = [&sleeps](std::chrono::seconds d) {
    if (sleeps.size() == 8) throw StopRetry{};
    sleeps.push_back(d);
  };
  const NetBinder failing = [](const proto::SigningKey&, bool) -> std::expected<std::shared_ptr<NetHost>, DaemonError> {
    return std::unexpected(std::string("no route"));
  };
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(retry_net_bind(failing, [](std::shared_ptr<NetHost>) { return true; }, sleep), StopRetry);
  const std::string err = ::testing::internal::GetCapturedStderr();
  using S = std::chrono::seconds;
  EXPECT_EQ(sleeps, (std::vector<S>{S(1), S(2), S(4), S(8), S(16), S(30), S(30), S(30)}));
  EXPECT_NE(err.find("NET_BIND_FAIL: no route — broker runs net-less\n"
                     "NET_BIND_RETRY: net still unavailable, retrying in 2s\n"
                     "NET_BIND_FAIL: no route — broker runs net-less\n"
                     "NET_BIND_RETRY: net still unavailable, retrying in 4s\n"),
            std::string::npos)
      << err;
}

TEST(StaleIndexLocks, OnlyOldLocksAreSwept) {
  testing::TempDir dir;
  const fs::path repo = context::seed_git_dir(dir.path());
  EXPECT_EQ(repo, dir.path() / ".seed.git");
  const auto now = fs::file_time_type::clock::now();
  const auto age = [&](const fs::path& p, std::chrono::seconds s) { fs::last_write_time(p, now - s); };
  const fs::path top = dir.write(".seed.git/index.lock", "");
  const fs::path fresh = dir.write(".seed.git/worktrees/a/index.lock", "");
  const fs::path old = dir.write(".seed.git/worktrees/b/index.lock", "");
  const fs::path busy = dir.write(".seed.git/worktrees/c/index.lock", "DIRC");
  const fs::path elsewhere = dir.write("outside/index.lock", "");
  fs::create_directory_symlink(dir.path() / "outside", repo / "worktrees" / "link");
  age(top, std::chrono::seconds(60));
  age(fresh, std::chrono::seconds(59));
  age(old, std::chrono::seconds(3600));
  age(elsewhere, std::chrono::seconds(3600));
  age(busy, std::chrono::seconds(3600));
  auto removed = clear_stale_git_locks(repo, std::chrono::seconds(60), now);
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected{top, old};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_TRUE(clear_stale_git_locks(dir.path() / "missing.git", std::chrono::seconds(60), now).empty());
}

}  // namespace
}  // namespace kyt::daemon
