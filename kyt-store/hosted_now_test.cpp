#include "kyt-store/hosted_now.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "kyt-platform/process_facts.h"
#include "kyt-store/hosted_at_stop.h"
#include "kyt-store/json_store_file.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

// Only a row whose process runs with its recorded start time counts: not a
// process that ended, nor another that took its pid since, nor a line that
// does not read.
TEST(HostedNow, OnlyRowsOfRunningProcessesCount) {
  kyt::testing::TempDir dir;
  const auto file = dir / "hosted-now";
  EXPECT_TRUE(live_hosted_now(file).empty());
  const auto own = static_cast<std::uint32_t>(::getpid());
  const auto ticks = platform::process_start_ticks(static_cast<platform::Pid>(own));
  ASSERT_TRUE(ticks);
  ASSERT_TRUE(note_hosted_now(file, {{own, *ticks, "ep1"},
                                     {own, *ticks + 1, "reused"},
                                     {own, *ticks, ""},
                                     {own, *ticks, "two\nlines"},
                                     {own, *ticks, "ep2"}}));
  EXPECT_EQ(live_hosted_now(file), (std::vector<std::string>{"ep1", "ep2"}));
  std::ofstream(file, std::ios::app) << "x y z\n" << own << " " << *ticks << "\n" << own << " " << *ticks << " ep3";
  EXPECT_EQ(live_hosted_now(file), (std::vector<std::string>{"ep1", "ep2", "ep3"}));
  ASSERT_TRUE(note_hosted_now(file, {}));
  EXPECT_TRUE(live_hosted_now(file).empty());
}

// What the record names whether its processes run or not (a daemon killed
// outright left it), and added to a stop's note without losing what that
// note held.
TEST(HostedNow, TheWholeRecordJoinsTheStopsNote) {
  kyt::testing::TempDir dir;
  const auto file = dir / "hosted-now";
  const auto note = dir / "hosted-at-stop";
  EXPECT_TRUE(recorded_hosted_now(file).empty());
  const auto own = static_cast<std::uint32_t>(::getpid());
  const auto ticks = platform::process_start_ticks(static_cast<platform::Pid>(own));
  ASSERT_TRUE(ticks);
  ASSERT_TRUE(note_hosted_now(file, {{own, *ticks, "ep1"}, {own, *ticks + 1, "gone"}}));
  std::ofstream(file, std::ios::app) << "x y z\n";
  EXPECT_EQ(recorded_hosted_now(file), (std::vector<std::string>{"ep1", "gone"}));

  ASSERT_TRUE(add_hosted_at_stop(note, recorded_hosted_now(file)));
  EXPECT_EQ(take_hosted_at_stop(note), (std::set<std::string>{"ep1", "gone"}));
  // A note naming A, B added: both come back (B twice is still one).
  ASSERT_TRUE(note_hosted_at_stop(note, {"stopped"}));
  ASSERT_TRUE(add_hosted_at_stop(note, {"gone"}));
  ASSERT_TRUE(add_hosted_at_stop(note, {"gone"}));
  EXPECT_EQ(take_hosted_at_stop(note), (std::set<std::string>{"gone", "stopped"}));
  EXPECT_TRUE(take_hosted_at_stop(note).empty()) << "the note is taken";
}

// The note is changed under its lock: while another holds it, an addition
// of a new id waits and then joins what the note held, and one of ids the
// note holds already neither waits nor changes it.
TEST(HostedAtStop, AnAdditionWaitsForTheNotesLockAndLosesNothing) {
  kyt::testing::TempDir dir;
  const auto note = dir / "hosted-at-stop";
  ASSERT_TRUE(note_hosted_at_stop(note, {"ep1"}));
  std::optional<platform::FileLock> held;
  {
    auto lock = lock_store_file(note);
    ASSERT_TRUE(lock) << lock.error().message();
    held.emplace(std::move(*lock));
  }
  EXPECT_TRUE(add_hosted_at_stop(note, {"ep1", ""}));
  std::atomic<bool> added{false};
  std::thread adding([&] {
    EXPECT_TRUE(add_hosted_at_stop(note, {"ep2"}));
    added = true;
  });
  EXPECT_FALSE(kyt::testing::eventually([&] { return added.load(); }, std::chrono::milliseconds(300)))
      << "added while another held the note's lock";
  EXPECT_EQ(kyt::testing::read_file(note), "ep1\n");
  held.reset();
  adding.join();
  EXPECT_EQ(take_hosted_at_stop(note), (std::set<std::string>{"ep1", "ep2"}));
}

}  // namespace
}  // namespace kyt::store
