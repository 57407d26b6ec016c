// The registry between three paired machines: `endpoint list` on every node
// converges to the same remote rows within a few pump periods; an endpoint
// stopped on one node shows so on the others; a node that leaves the subnet
// disappears from the others and can no longer deliver to them.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/e2e_cluster.h"
#include "e2e/e2e_scenarios_test_support.h"
#include "test-support/eventually.h"

namespace kyt::e2e {
namespace {

using namespace std::chrono_literals;

// Short pumps, and rows of a node not heard for 4 s evicted.
constexpr std::string_view kRegistrySettings =
    R"({"relay":"disabled","registry_pump_period_ms":500,"notif_pump_period_ms":500,)"
    R"("sync_pull_period_ms":1000,"registry_evict_after_ms":4000})";

std::string show(const std::set<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += "  " + r + "\n";
  return out;
}

TEST(RegistryE2e, ListingsConvergeAStopTravelsAndALeaverDisappears) {
  Cluster c({.ipv4_prefix = "10.91.5", .daemon_json = std::string(kRegistrySettings)});
  ASSERT_TRUE(c.started()) << c.start_error();
  ASSERT_EQ(pair_all(c), "") << c.logs();
  const char* ids[] = {"alice", "bob", "carol"};
  std::vector<std::unique_ptr<NodeProcess>> listeners;
  for (std::size_t i = 0; i < c.size(); ++i) {
    listeners.push_back(c[i].background({"ready", ids[i]}, ids[i]));
    ASSERT_TRUE(listeners.back()->wait_err(std::string("READY:") + ids[i] + "\n")) << listeners.back()->err();
  }

  // Every node ends up with the same registry rows: all three listeners.
  const auto converge_started = std::chrono::steady_clock::now();
  std::vector<std::set<std::string>> seen(c.size());
  const std::set<std::string> all_active = {"lab alice@alpha Active", "lab bob@beta Active",
                                            "lab carol@gamma Active"};
  const bool converged = testing::eventually(
      [&] {
        for (std::size_t i = 0; i < c.size(); ++i) seen[i] = registry_rows(c[i]);
        return seen[0] == all_active && seen[1] == all_active && seen[2] == all_active;
      },
      60s);
  ASSERT_TRUE(converged) << "alpha:\n"
                         << show(seen[0]) << "beta:\n"
                         << show(seen[1]) << "gamma:\n"
                         << show(seen[2]) << c.logs();
  std::cerr << "E2E: registries converged in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                      converge_started)
                   .count()
            << " ms (pump period 500 ms; each look runs `endpoint list` on three nodes)\n";

  // bob stops on B: B lists its own stopped perch offline, and A and C,
  // hearing it advertised as not live, list it offline as B does.
  auto stopped = c[1].kyt({"endpoint", "stop", "bob"});
  EXPECT_TRUE(stopped.exited_with(0)) << stopped.describe();
  EXPECT_EQ(stopped.err, "STOPPED:bob\n");
  const std::set<std::string> after_stop = {"lab alice@alpha Active", "lab bob@beta Offline",
                                            "lab carol@gamma Active"};
  EXPECT_TRUE(testing::eventually(
      [&] {
        for (std::size_t i = 0; i < c.size(); ++i) seen[i] = registry_rows(c[i]);
        return seen[0] == after_stop && seen[1] == after_stop && seen[2] == after_stop;
      },
      60s))
      << "alpha:\n"
      << show(seen[0]) << "beta:\n"
      << show(seen[1]) << "gamma:\n"
      << show(seen[2]);

  // C leaves: its rows go from A and B, and it reaches alice no more.
  auto left = c[2].kyt({"subnet", "leave", "lab"});
  EXPECT_TRUE(left.exited_with(0)) << left.describe();
  EXPECT_TRUE(left.err.starts_with("LEFT:lab (seed removed, 3 roster member(s) dropped).")) << left.err;
  EXPECT_EQ(registry_rows(c[2]), std::set<std::string>{});
  for (std::size_t i : {0u, 1u}) {
    EXPECT_TRUE(testing::eventually([&] { return !lists(c[i], "carol", "gamma"); }, 60s))
        << c[i].name() << ":\n"
        << show(registry_rows(c[i]));
    std::string status;
    EXPECT_TRUE(testing::eventually(
        [&] {
          status = c[i].kyt({"subnet", "status", "--nodes"}).out;
          return !shows_online(status, "gamma");
        },
        60s))
        << status;
  }
  auto from_c = c[2].kyt({"send", "alice@alpha", "--from", "carol"}, "still here?");
  EXPECT_TRUE(from_c.exited_with(1)) << from_c.describe();
  EXPECT_EQ(from_c.err,
            "UNKNOWN_NODE:alice@alpha \u2014 unknown node 'alpha': no machine of this node's subnets has that label or "
            "node id prefix (`kyt subnet status --nodes` lists them)\n");
  // Even told where A is, C is refused: it proves no subnet A holds.
  const std::string a_id = c[0].node_id();
  EXPECT_NE(c[2].connect(a_id, c[0].ip() + ":" + std::to_string(c[0].port())), "");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(occurrences(listeners[0]->out(), "still here?"), 0u) << listeners[0]->out();
}

}  // namespace
}  // namespace kyt::e2e
