/*
 * Drives StopWait with made-up times, so windows of several seconds are tested without sleeping.
 * The first test replays tables of looks, each table on a fresh StopWait, and checks the verdict
 * after every look. The second covers the one-time message and the deadline it counts down to.
 * Both use the default bounds of 5 s and 100 ms per process.
 */
#include "kyt-ipc/stop_wait.h"

#include <gtest/gtest.h>

#include <vector>

namespace kyt::daemon {
namespace {

using namespace std::chrono_literals;
using Verdict = StopWait::Verdict;

// The clock's epoch stands for the acknowledgement; StopWait only compares and subtracts times, so
// the absolute value does not matter.
const StopWait::Clock::time_point kAck{};

// One look at `at` after the ack and the verdict it must give.
struct Step {
  std::chrono::milliseconds at;
  StopWait::Look look;
  Verdict verdict;
};

struct Case {
  const char* name;
  std::optional<std::size_t> at_ack;
  std::vector<Step> steps;
};

StopWait::Look answering(std::optional<std::size_t> processes) { return {true, true, processes}; }

TEST(StopWait, WaitsWhileTheDaemonEndsItsProcessesAndGivesUpWhenItStalls) {
  // The count at the acknowledgement decides which limit a case reaches. 450 gives a whole wait of
  // 5 + 45 = 50 s, so only the stall window can end it. 20 gives 5 + 2 = 7 s, so the look at 7 s
  // is Stuck although the count just fell from 10 to 5.
  const Case cases[] = {
      {"a stop that ends a process every 3 s outlasts the stall window",
       450,
       {{3s, answering(400), Verdict::Wait},
        {6s, answering(300), Verdict::Wait},
        {9s, answering(100), Verdict::Wait},
        {12s, answering(0), Verdict::Wait},
        {14s, {false, true, 0}, Verdict::Wait},
        {15s, {false, false, 0}, Verdict::Done}}},
      {"a daemon that answers and ends nothing is stuck after the stall window",
       450,
       {{1s, answering(450), Verdict::Wait}, {4900ms, answering(450), Verdict::Wait}, {5s, answering(450), Verdict::Stuck}}},
      {"progress that stops is stuck one stall window after the last of it",
       100,
       {{2s, answering(5), Verdict::Wait}, {6900ms, answering(5), Verdict::Wait}, {7s, answering(5), Verdict::Stuck}}},
      {"uncounted processes: the stall window is the whole wait",
       std::nullopt,
       {{4s, answering(std::nullopt), Verdict::Wait}, {5s, answering(std::nullopt), Verdict::Stuck}}},
      {"the first count is no progress of its own",
       std::nullopt,
       {{1s, answering(8), Verdict::Wait}, {5s, answering(8), Verdict::Stuck}}},
      {"a daemon that stopped answering but whose process stays is stuck after the window",
       50,
       {{1s, {false, true, 0}, Verdict::Wait}, {5900ms, {false, true, 0}, Verdict::Wait},
        {6s, {false, true, 0}, Verdict::Stuck}}},
      {"steady progress is cut off by the work bound (5 s + 100 ms per process)",
       20,
       {{4s, answering(15), Verdict::Wait}, {6900ms, answering(10), Verdict::Wait}, {7s, answering(5), Verdict::Stuck}}},
      {"gone at the first look",
       3,
       {{10ms, {false, false, std::nullopt}, Verdict::Done}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopWait wait(kAck, c.at_ack, {});
    // The steps of a case must stay in time order, because judge carries its progress state from
    // one look to the next.
    for (const Step& s : c.steps) EXPECT_EQ(wait.judge(kAck + s.at, s.look), s.verdict) << s.at.count() << " ms";
  }
}

TEST(StopWait, SaysOnceThatItWaitsWhenTheStopTakesLong) {
  StopWait wait(kAck, 300, {});
  // 5 s + 300 * 100 ms = 35 s.
  EXPECT_EQ(wait.last_chance(), kAck + 35s);
  ASSERT_EQ(wait.judge(kAck + 4s, answering(200)), Verdict::Wait);
  EXPECT_FALSE(wait.waiting_line(kAck + 4s));
  ASSERT_EQ(wait.judge(kAck + 5s, answering(120)), Verdict::Wait);
  EXPECT_EQ(wait.waiting_line(kAck + 5s),
            "DAEMON_STOPPING: the daemon is still ending the 120 process(es) it ran \u2014 waiting (at most 30 s more)");
  EXPECT_FALSE(wait.waiting_line(kAck + 6s));

  StopWait emptied(kAck, 100, {});
  // The count falls to 0 here, which selects the wording without a number. The whole wait is 5 +
  // 10 = 15 s, so 10 s are left at 5 s.
  ASSERT_EQ(emptied.judge(kAck + 4s, answering(0)), Verdict::Wait);
  ASSERT_EQ(emptied.judge(kAck + 5s, answering(0)), Verdict::Wait);
  EXPECT_EQ(emptied.waiting_line(kAck + 5s),
            "DAEMON_STOPPING: the daemon is still shutting down \u2014 waiting (at most 10 s more)");
}

}  // namespace
}  // namespace kyt::daemon
