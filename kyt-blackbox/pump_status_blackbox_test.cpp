// What `kyt daemon status` and `kyt subnet status` say of the peer pump,
// against a real daemon: a pump that ticks with a short registry period reads
// live between two heartbeat writes, and a heartbeat left behind reads
// stalled.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "kyt-blackbox/private_netns_daemon_test_support.h"
#include "test-support/eventually.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;

std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

class PumpStatus : public testing::PrivateNetnsDaemonTest {
 protected:
  void start_with(std::string_view daemon_json) {
    fs::create_directories(kyt.kyt_home());
    std::ofstream(kyt.kyt_home() / "daemon.json") << daemon_json;
    start_daemon();
  }
  fs::path heartbeat() const { return kyt.kyt_home() / "identity" / "pump-heartbeat.json"; }
  // The two status texts, joined.
  std::string statuses() {
    auto daemon = kyt.run({"daemon", "status"}, {{"NO_COLOR", "1"}});
    auto subnet = kyt.run({"subnet", "status"}, {{"NO_COLOR", "1"}});
    EXPECT_TRUE(daemon.exited_with(0)) << daemon.describe();
    EXPECT_TRUE(subnet.exited_with(0)) << subnet.describe();
    return daemon.out + daemon.err + subnet.out + subnet.err;
  }
};

// The pump writes its heartbeat every 5 s, so between two writes it is older
// than three 500 ms periods while the pump ticks on.
TEST_F(PumpStatus, ATickingPumpWithShortPeriodsReadsLiveBetweenHeartbeats) {
  start_with(R"({"relay":"disabled","registry_pump_period_ms":500,"notif_pump_period_ms":500})");
  if (!started_) return;
  ASSERT_TRUE(testing::eventually([&] {
    const std::string text = testing::read_file(heartbeat());
    if (text.empty()) return false;
    const std::uint64_t now = unix_ms(), beat = std::stoull(text);
    return now > beat && now - beat >= 2000 && now - beat < 4000;
  })) << log();
  const std::string said = statuses();
  EXPECT_EQ(said.find("STALLED"), std::string::npos) << said;
  EXPECT_NE(said.find("\npeer pump: live (last tick "), std::string::npos) << said;
}

// No pump runs, so the heartbeat stays as the test wrote it.
TEST_F(PumpStatus, AHeartbeatLeftBehindReadsStalledAndARecentOneLive) {
  start_with(R"({"relay":"disabled","peer_pump":false,"registry_pump_period_ms":500})");
  if (!started_) return;
  const struct {
    std::uint64_t age_ms;
    bool stalled;
  } cases[] = {{3'000, false}, {120'000, true}};
  fs::create_directories(heartbeat().parent_path());
  for (const auto& c : cases) {
    std::ofstream(heartbeat(), std::ios::trunc) << unix_ms() - c.age_ms;
    const std::string said = statuses();
    if (c.stalled) {
      EXPECT_NE(said.find("peer pump: STALLED (last tick 12"), std::string::npos) << said;
      EXPECT_NE(said.find("warning: peer pump STALLED (12"), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find("STALLED"), std::string::npos) << c.age_ms << ": " << said;
      EXPECT_NE(said.find("peer pump: live (last tick "), std::string::npos) << said;
    }
  }
}

}  // namespace
}  // namespace kyt
