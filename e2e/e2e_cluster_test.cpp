// The cluster fixture itself: each node's daemon runs in its namespace, a
// killed brain is respawned by its broker, a killed broker is started again
// by `daemon start`, and partitions go on and off.
#include <gtest/gtest.h>

#include "e2e/e2e_cluster.h"
#include "test-support/eventually.h"

namespace kyt::e2e {
namespace {

using namespace std::chrono_literals;

TEST(E2eCluster, NodesRunInTheirNamespacesSurviveKillsAndPartitionsGoOnAndOff) {
  Cluster c({.nodes = 2, .ipv4_prefix = "10.91.9"});
  ASSERT_TRUE(c.started()) << c.start_error();
  for (std::size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c[i].node_id().size(), 64u) << c.logs();
    EXPECT_NE(c[i].broker_pid(), 0u);
    if (c.namespaced()) {
      // The daemon's network is the node's: its port answers on its address.
      const std::string own = testing::read_file("/proc/" + std::to_string(c[i].broker_pid()) + "/net/fib_trie");
      EXPECT_NE(own.find(c[i].ip()), std::string::npos) << own;
    }
  }

  const std::uint32_t brain = c[0].brain_pid();
  ASSERT_NE(brain, 0u) << c.logs();
  ASSERT_TRUE(c[0].kill_brain());
  EXPECT_TRUE(testing::eventually([&] { return c[0].brain_pid() != 0 && c[0].brain_pid() != brain; }, 60s))
      << c[0].log();

  ASSERT_TRUE(c[1].kill_broker());
  EXPECT_EQ(c[1].broker_pid(), 0u);
  auto again = c[1].start();
  EXPECT_TRUE(again.exited_with(0)) << again.describe();
  EXPECT_NE(c[1].broker_pid(), 0u);

  if (!c.namespaced()) GTEST_SKIP() << "no namespaces: " << c.fallback_reason();
  EXPECT_TRUE(c.partition(0, 1));
  EXPECT_TRUE(c.heal(0, 1));
  EXPECT_TRUE(c.isolate(1));
  EXPECT_TRUE(c.rejoin(1));
}

}  // namespace
}  // namespace kyt::e2e
