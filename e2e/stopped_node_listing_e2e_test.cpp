// A node whose daemon stops, seen from both of its peers: each lists it
// offline with its endpoint OFFLINE under it within a few seconds and keeps
// listing it so while it is down, even a peer that takes the node's last
// rows only after it heard of the stop; once the node runs again, both list
// it online with its endpoint up.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/e2e_cluster.h"
#include "e2e/e2e_scenarios_test_support.h"
#include "kyt-proto/subnet_registry.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string shown_rows(const std::set<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += "  " + r + "\n";
  return out;
}

// The row of `label` in a `subnet status --nodes` text, "" when none.
std::string node_row(const std::string& status, const std::string& label) {
  for (const auto& line : testing::lines_of(status))
    if (line.starts_with("  " + label + " ")) return line;
  return "";
}

// The epoch of `node`'s row of `id` in `home`'s snapshot of subnet lab, 0
// when it has none.
std::uint64_t row_epoch(const Node& home, const std::string& id, const std::string& node) {
  auto registry = proto::parse_subnet_registry(testing::read_file(home.home() / "identity/registry/lab.json"));
  if (!registry) return 0;
  auto it = registry->by_id.find(id);
  if (it == registry->by_id.end()) return 0;
  for (const proto::Instance& row : it->second)
    if (row.node == node) return row.epoch;
  return 0;
}

// Holds a process (SIGSTOP) until the end of the scope; `pid` is not 0.
class HeldProcess {
 public:
  explicit HeldProcess(std::uint32_t pid) : pid_(static_cast<pid_t>(pid)) {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~HeldProcess() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

 private:
  pid_t pid_;
};

// Short registry rounds; no context pulls, which would wait on a held brain.
constexpr std::string_view kListingSettings =
    R"({"relay":"disabled","registry_pump_period_ms":500,"notif_pump_period_ms":500,"sync_pull_period_ms":3600000})";

TEST(StoppedNodeListingE2e, EveryPeerListsAStoppedNodeOfflineUntilItRunsAgain) {
  Cluster c({.ipv4_prefix = "10.91.31", .daemon_json = std::string(kListingSettings)});
  ASSERT_TRUE(c.started()) << c.start_error();
  ASSERT_EQ(pair_all(c), "") << c.logs();
  const std::string alpha = c[0].node_id();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto ready = c[0].background({"ready", "st1"}, "st1-" + std::to_string(round));
    ASSERT_TRUE(ready->wait_err("READY:st1\n")) << ready->err();
    for (std::size_t i : {1u, 2u}) {
      std::string status;
      ASSERT_TRUE(testing::eventually(
          [&] {
            status = c[i].kyt({"subnet", "status", "--nodes"}).out;
            return registry_rows(c[i]).contains("lab st1@alpha Active") &&
                   node_row(status, "alpha").find(" online   [1/1]") != std::string::npos;
          },
          30s))
          << c[i].name() << ":\n" << status << c.logs();
    }
    Clock::time_point stopped;
    {
      // gamma's brain is held while alpha's rows reach gamma's broker and
      // alpha stops; once let go, it takes in those rows and the stop
      // together, in whichever order.
      const std::uint32_t brain = c[2].brain_pid();
      ASSERT_NE(brain, 0u) << c[2].log();
      HeldProcess held(brain);
      // Two newer rows on beta: alpha pushed a whole round to gamma too.
      std::uint64_t seen = row_epoch(c[1], "st1", alpha);
      for (int push = 0; push < 2; ++push) {
        const std::uint64_t before = seen;
        ASSERT_TRUE(testing::eventually([&] { return (seen = row_epoch(c[1], "st1", alpha)) > before; }, 30s));
      }
      stopped = Clock::now();
      auto stop = c[0].stop();
      ASSERT_TRUE(stop.exited_with(0)) << stop.describe();
    }
    ready->kill();
    for (std::size_t i : {1u, 2u}) {
      std::string status;
      std::set<std::string> rows;
      const bool offline = testing::eventually(
          [&] {
            status = c[i].kyt({"subnet", "status", "--nodes"}).out;
            rows = registry_rows(c[i]);
            return rows.contains("lab st1@alpha Offline") &&
                   node_row(status, "alpha").find(" offline  [0/1]") != std::string::npos;
          },
          10s);
      ASSERT_TRUE(offline) << c[i].name() << " after "
                           << std::chrono::duration<double>(Clock::now() - stopped).count() << " s:\n"
                           << status << shown_rows(rows) << c[i].log();
    }
    // Several pump periods later both still say so.
    const Clock::time_point looked = Clock::now();
    while (Clock::now() - looked < 2s) {
      for (std::size_t i : {1u, 2u}) {
        const std::string status = c[i].kyt({"subnet", "status", "--nodes"}).out;
        ASSERT_NE(node_row(status, "alpha").find(" offline  [0/1]"), std::string::npos) << c[i].name() << ":\n"
                                                                                          << status;
        ASSERT_TRUE(registry_rows(c[i]).contains("lab st1@alpha Offline")) << c[i].name();
      }
    }
    // The next round starts with alpha running again.
    auto start = c[0].start();
    ASSERT_TRUE(start.exited_with(0)) << start.describe();
  }
}

}  // namespace
}  // namespace kyt::e2e
