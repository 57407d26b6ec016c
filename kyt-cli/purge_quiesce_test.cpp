#include "kyt-cli/purge_quiesce.h"

#include <gtest/gtest.h>

namespace kyt::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A driven clock: each sleep moves it on; `live_until` and `pid_until` say
// until when the endpoint is live and the companion's pid alive.
struct Scene {
  Clock::time_point start{};
  Clock::time_point now = start;
  milliseconds live_until{0};
  std::optional<std::uint32_t> pid;
  milliseconds pid_until{0};
  int sleeps = 0;

  QuiesceProbe probe() {
    QuiesceProbe p;
    p.endpoint_live = [this] { return now - start < live_until; };
    p.companion_pid = [this] { return pid; };
    p.pid_alive = [this](std::uint32_t) { return now - start < pid_until; };
    p.now = [this] { return now; };
    p.sleep = [this](milliseconds d) {
      ++sleeps;
      now += d;
    };
    return p;
  }
};

TEST(PurgeQuiesce, WaitsForEndpointAndCompanionWithinTheWindow) {
  Scene quiet;
  EXPECT_TRUE(wait_for_quiesce(quiet.probe()));
  EXPECT_EQ(quiet.sleeps, 0);

  Scene settles;
  settles.live_until = milliseconds(500);
  settles.pid = 42;
  settles.pid_until = milliseconds(1000);
  EXPECT_TRUE(wait_for_quiesce(settles.probe()));
  EXPECT_EQ(settles.sleeps, 5);  // 200 ms apart: quiet at 1000 ms

  Scene companion_stays;
  companion_stays.pid = 42;
  companion_stays.pid_until = milliseconds(60'000);
  EXPECT_FALSE(wait_for_quiesce(companion_stays.probe()));
  EXPECT_EQ(companion_stays.now - companion_stays.start, kPurgeStopWindow);

  Scene endpoint_stays;  // no perch record counts as live for ever
  endpoint_stays.live_until = milliseconds(60'000);
  EXPECT_FALSE(wait_for_quiesce(endpoint_stays.probe()));
}

}  // namespace
}  // namespace kyt::cli
