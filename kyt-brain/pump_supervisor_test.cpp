/*
 * Drives supervise_peer_pump on a simulated clock, so minutes of back-off take no real time. Each
 * sleep moves `now` and adds to `slept`, and the emitted lines collect in `lines`. A test has to
 * set `stop`, from its run or from on_sleep, or supervise would not return.
 */
#include "kyt-brain/pump_supervisor.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kyt::brain {
namespace {

using namespace std::chrono_literals;

class SupervisorTest : public ::testing::Test {
 protected:
  PumpClock clock() {
    PumpClock c;
    c.now = [this] { return now; };
    c.sleep = [this](std::chrono::milliseconds d) {
      now += d;
      slept += d;
      // Called after the clock has moved, so a stop set here is seen before the next slice.
      if (on_sleep) on_sleep();
    };
    return c;
  }
  void supervise(const PumpRun& run) {
    supervise_peer_pump(stop, 5s, run, clock(), [this](std::string_view l) { lines.emplace_back(l); });
  }
  std::vector<std::string> restarts() const {
    std::vector<std::string> out;
    // The prefix is 19 characters long, so substr(19) leaves the text after it.
    for (const std::string& l : lines)
      if (l.starts_with("PEER_PUMP_RESTART: ")) out.push_back(l.substr(19));
    return out;
  }

  std::atomic<bool> stop{false};
  PumpInstant now{std::chrono::hours(5)};
  std::chrono::milliseconds slept{0};
  std::function<void()> on_sleep;
  std::vector<std::string> lines;
};

TEST_F(SupervisorTest, RunsThatFailAtOnceWaitTenSecondsDoublingToFiveMinutes) {
  int runs = 0;
  supervise([&]() -> PumpResult {
    // The ninth run sets the flag before it fails, so its failure prints nothing: nine runs give
    // eight restart lines.
    if (++runs == 9) stop = true;
    return std::unexpected(pump_failure("broker unreachable"));
  });
  EXPECT_EQ(runs, 9);
  EXPECT_EQ(restarts(), (std::vector<std::string>{"supervised restart in 10s", "supervised restart in 20s",
                                                  "supervised restart in 40s", "supervised restart in 80s",
                                                  "supervised restart in 160s", "supervised restart in 300s",
                                                  "supervised restart in 300s", "supervised restart in 300s"}));
  EXPECT_EQ(lines.front(), "PEER_PUMP_FAIL: broker unreachable");
  // The slices add up to the announced delays exactly, 1210 s in all.
  EXPECT_EQ(slept, 10s + 20s + 40s + 80s + 160s + 300s + 300s + 300s);
}

TEST_F(SupervisorTest, ARunOfSixtySecondsResetsTheDelayAndFiftyNineDoublesIt) {
  const std::vector<std::chrono::seconds> lengths{0s, 0s, 60s, 59s};
  std::size_t runs = 0;
  supervise([&]() -> PumpResult {
    // Moving the clock inside the run is what gives the run its length. Two instant runs bring the
    // delay from 5 s to 10 and 20, and the 60 s run puts it back to 5.
    now += lengths[runs];
    if (++runs == lengths.size()) stop = true;
    return std::unexpected(pump_failure("x"));
  });
  EXPECT_EQ(restarts(), (std::vector<std::string>{"supervised restart in 10s", "supervised restart in 20s",
                                                  "supervised restart in 5s"}));
}

TEST_F(SupervisorTest, EachWayOfEndingPrintsItsLine) {
  int runs = 0;
  supervise([&]() -> PumpResult {
    switch (++runs) {
      case 1:
        throw std::runtime_error("boom");
      case 2:
        // An int is no std::exception, so it reaches the catch-all handler.
        throw 42;
      case 3:
        // An empty result is a success, which with `stop` clear is reported as an exit.
        return {};
      default:
        stop = true;
        return {};
    }
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "PEER_PUMP_PANIC: boom", "PEER_PUMP_RESTART: supervised restart in 10s",
                       "PEER_PUMP_PANIC: <non-string panic>", "PEER_PUMP_RESTART: supervised restart in 20s",
                       "PEER_PUMP_EXIT: loop returned without stop \u2014 restarting",
                       "PEER_PUMP_RESTART: supervised restart in 40s"}));
}

TEST_F(SupervisorTest, AStopDuringTheWaitEndsItWithinOneSlice) {
  // The first slice of the 10 s wait sets the flag; the wait then breaks off and the outer loop
  // returns before a second run.
  on_sleep = [this] { stop = true; };
  int runs = 0;
  supervise([&]() -> PumpResult {
    ++runs;
    return std::unexpected(pump_failure("x"));
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(slept, 200ms);
}

}  // namespace
}  // namespace kyt::brain
