#include "kyt-ipc/daemon_instance.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "kyt-platform/file_lock.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/record_file.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A launch passes the gate unless a stop holds it closed or has come since
// the launch was asked for; launches share it, and a stop waits for them.
TEST(LaunchGate, ALaunchPassesOnlyWhileNoStopCame) {
  kyt::testing::TempDir dir;
  const fs::path gate = launch_gate_path(dir.path());
  const fs::path mark = stop_mark_path(dir.path());
  EXPECT_EQ(gate.filename(), "daemon.launch-gate");
  const LaunchPass asked_before = launch_pass_at(gate, mark);
  {
    auto first = asked_before();
    ASSERT_TRUE(first) << first.error().text();
    auto second = launch_pass_at(gate, mark)();
    ASSERT_TRUE(second) << "launches share the gate: " << second.error().text();
    EXPECT_FALSE(close_launch_gate(gate, milliseconds(50))) << "a stop cannot close it while a launch holds it";
  }
  {
    auto closed = close_launch_gate(gate, milliseconds(0));
    ASSERT_TRUE(closed);
    auto refused = asked_before();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kStopUnderWay);
    ASSERT_TRUE(write_stop_mark(mark));
  }
  // The stop is over: a launch asked for before it starts nothing, one
  // asked for after it passes.
  auto late = asked_before();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), kStoppedMeanwhile);
  EXPECT_TRUE(launch_pass_at(gate, mark)());
}

std::string this_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// Nanoseconds on the boot clock, once it is surely past this process's
// start (kept in clock ticks) by a tick.
std::uint64_t boot_ns_past_start() {
  const auto tick_ns = static_cast<std::uint64_t>(1'000'000'000 / ::sysconf(_SC_CLK_TCK));
  const auto started = platform::process_start_ticks(static_cast<platform::Pid>(::getpid()));
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
    if (!started || ns > (*started + 2) * tick_ns) return ns;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// A stop mark names the boot it was written in: its time is on this boot's
// clock only when that is this boot, so a mark kept across a reboot never
// reads as a stop that came after a start.
TEST(StopMark, ATimeIsReadOnlyFromAMarkOfThisBoot) {
  const std::string boot = this_boot_id();
  ASSERT_FALSE(boot.empty());
  const std::uint64_t ns = boot_ns_past_start();
  const std::string other_boot = boot.front() == '0' ? "1" + boot.substr(1) : "0" + boot.substr(1);
  EXPECT_EQ(stop_mark_time(fmt::format("42 {} {}", ns, boot)), ns);
  EXPECT_EQ(stop_mark_time(fmt::format("42 {} {}", ns, other_boot)), std::nullopt);

  kyt::testing::TempDir dir;
  const fs::path mark = stop_mark_path(dir.path());
  for (const auto& [id, came] : {std::pair{boot, true}, std::pair{other_boot, false}}) {
    // A mark whose time lies after this process started and before now.
    std::ofstream(mark, std::ios::trunc) << fmt::format("42 {} {}", ns, id);
    EXPECT_EQ(stop_came_since_start(mark)(), came) << "a mark of boot " << id;
  }
}

// The holder of an instance lock is known by what it recorded only while
// it holds the lock and is still the process that recorded it.
TEST(InstanceHolder, IsTheRecordedProcessWhileItHoldsTheLock) {
  kyt::testing::TempDir dir;
  const fs::path lock = dir.path() / "daemon.lock";
  EXPECT_FALSE(instance_holder(lock)) << "no lock file";
  {
    auto held = platform::FileLock::acquire(lock);
    ASSERT_TRUE(held);
    EXPECT_FALSE(instance_holder(lock)) << "held, nothing recorded yet";
    ASSERT_TRUE(record_instance_holder(lock));
    const auto holder = instance_holder(lock);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(holder->start_ticks, platform::process_start_ticks(static_cast<platform::Pid>(::getpid())));
    const fs::path pid_file = dir.path() / "daemon.pid";
    EXPECT_FALSE(holder_has_served(*holder, pid_file));
    std::ofstream(pid_file) << ::getpid();
    EXPECT_TRUE(holder_has_served(*holder, pid_file));

    // A record whose start time is not the process's names another process
    // that had the id.
    std::ofstream(lock) << ::getpid() << " " << (holder->start_ticks + 1) << "\n";
    EXPECT_FALSE(instance_holder(lock));
    ASSERT_TRUE(record_instance_holder(lock));
    EXPECT_TRUE(instance_holder(lock));
  }
  EXPECT_FALSE(instance_holder(lock)) << "the lock was let go";
}

}  // namespace
}  // namespace kyt::daemon

namespace kyt::daemon {
namespace {

// A mark is placed on this boot's clock only when it names this boot: one of
// another boot (a data home kept across a reboot) has no time here.
// The finish lock names the process whose trial the applies of other data
// homes wait for only while that process holds it and noted its trial: a
// note left by an earlier holder, or one naming a process that ended, names
// no one.
TEST(FinishLock, NamesTheHolderThatNotedItsTrialWhileItHoldsIt) {
  kyt::testing::TempDir dir;
  const fs::path path = finish_lock_path(dir.path());
  EXPECT_EQ(finish_trial_holder(path), std::nullopt) << "no lock file yet";
  {
    auto held = hold_finish_lock(path);
    ASSERT_TRUE(held);
    EXPECT_EQ(finish_trial_holder(path), std::nullopt) << "held, but no trial noted";
    note_finish_trial(*held);
    EXPECT_EQ(finish_trial_holder(path), static_cast<std::uint32_t>(::getpid()));
  }
  EXPECT_EQ(finish_trial_holder(path), std::nullopt) << "the note stays, but nobody holds the lock";
  {
    auto next = hold_finish_lock(path);
    ASSERT_TRUE(next);
    EXPECT_EQ(finish_trial_holder(path), std::nullopt) << "a new holder empties an earlier holder's note";
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    ASSERT_TRUE(next->write_note(fmt::format("trial {}\n", gone)));
    EXPECT_EQ(finish_trial_holder(path), std::nullopt) << "the noted process ended";
  }
}

TEST(StopMark, ItsTimeCountsOnlyOnTheBootThatWroteIt) {
  std::string boot = kyt::platform::read_record_or_empty("/proc/sys/kernel/random/boot_id",
                                                         kyt::platform::RecordLinks::Follow);
  while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
  ASSERT_FALSE(boot.empty());
  EXPECT_EQ(stop_mark_time("42 123456789 " + boot), 123456789u);
  std::string other = boot;
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_EQ(stop_mark_time("42 123456789 " + other), std::nullopt);
  EXPECT_EQ(stop_mark_time("42 123456789"), 123456789u);
  EXPECT_EQ(stop_mark_time("42"), std::nullopt);
  EXPECT_EQ(stop_mark_time("42 12x " + boot), std::nullopt);
}

}  // namespace
}  // namespace kyt::daemon
