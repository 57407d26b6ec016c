// An endpoint id that two machines took while a cut kept them apart: C's
// paths to A and B run through forwarders (the direct ones cut), which drop
// everything for a while,
// A and C each run the id meanwhile, and once the paths carry again every
// machine settles on one holder (the lowest node id), the other's daemon
// logs the collision, its listener is told, and a message sent from any of
// the three reaches the one holder.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <set>
#include <string>

#include "e2e/e2e_cluster.h"
#include "e2e/e2e_scenarios_test_support.h"
#include "test-support/eventually.h"

namespace kyt::e2e {
namespace {

using namespace std::chrono_literals;

// The rows of `id` that `node` lists as holding it (any state but Offline).
std::set<std::string> holding_rows(const Node& node, const std::string& id) {
  std::set<std::string> out;
  for (const std::string& row : registry_rows(node))
    if (row.find(" " + id + "@") != std::string::npos && !row.ends_with(" Offline")) out.insert(row);
  return out;
}

std::string shown(const std::set<std::string>& rows) {
  std::string out;
  for (const std::string& row : rows) out += row + "; ";
  return out;
}

TEST(RegistryHealE2e, AnIdTakenOnBothSidesOfACutHasOneHolderEverywhereOnceItHeals) {
  Cluster c({.ipv4_prefix = "10.91.61"});
  ASSERT_TRUE(c.started()) << c.start_error();
  if (!c.namespaced()) GTEST_SKIP() << "the cut needs namespaces: " << c.fallback_reason();
  ASSERT_EQ(pair_all(c), "") << c.logs();
  // C reaches A and B only through forwarders, which carry everything for now.
  std::string why;
  auto c_to_b = c.lossy_path(2, 1, {}, why);
  ASSERT_TRUE(c_to_b) << why << c.logs();
  auto c_to_a = c.lossy_path(2, 0, {}, why);
  ASSERT_TRUE(c_to_a) << why << c.logs();
  // The second path started C afresh: its path to B is dialled again.
  const std::string b_id = c[1].node_id();
  std::string failed;
  ASSERT_TRUE(testing::eventually([&] { return (failed = c[2].connect(b_id, c_to_b->address())).empty(); }, 30s))
      << failed << c.logs();
  auto marker = c[0].background({"ready", "mark"}, "mark");
  ASSERT_TRUE(marker->wait_err("READY:mark\n")) << marker->err();
  ASSERT_TRUE(wait_listed(c[2], "mark", "alpha")) << c.logs();

  // The cut: C hears nothing of A and B, nor they of C. Each side runs dup.
  c_to_a->set_blackhole(true);
  c_to_b->set_blackhole(true);
  auto on_a = c[0].background({"ready", "dup"}, "dup-a");
  ASSERT_TRUE(on_a->wait_err("READY:dup\n")) << on_a->err();
  ASSERT_TRUE(wait_listed(c[1], "dup", "alpha")) << c.logs();
  auto on_c = c[2].background({"ready", "dup"}, "dup-c");
  ASSERT_TRUE(on_c->wait_err("READY:dup\n")) << on_c->err();
  ASSERT_TRUE(wait_listed(c[2], "dup", "gamma")) << c.logs();
  ASSERT_FALSE(lists(c[2], "dup", "alpha")) << "the cut let A's row through";

  // The heal: the forwarders carry again, and so do the direct paths they
  // stood in for (a send dials the holder's own address).
  c_to_a->set_blackhole(false);
  c_to_b->set_blackhole(false);
  ASSERT_TRUE(c.heal(2, 0) && c.heal(2, 1));
  const auto healed_at = std::chrono::steady_clock::now();
  const bool a_keeps = c[0].node_id() < c[2].node_id();
  Node& keeper = a_keeps ? c[0] : c[2];
  Node& yielder = a_keeps ? c[2] : c[0];
  auto& keeper_ready = a_keeps ? on_a : on_c;
  auto& yielder_ready = a_keeps ? on_c : on_a;
  // Its own machine lists it Active; the others as its rest state goes
  // (Dormant once its listener waits idle).
  const auto only_the_keeper = [&](const std::set<std::string>& rows) {
    return rows.size() == 1 && rows.begin()->starts_with("lab dup@" + keeper.name() + " ");
  };
  std::vector<std::set<std::string>> seen(c.size());
  EXPECT_TRUE(testing::eventually(
      [&] {
        for (std::size_t i = 0; i < c.size(); ++i) seen[i] = holding_rows(c[i], "dup");
        return only_the_keeper(seen[0]) && only_the_keeper(seen[1]) && only_the_keeper(seen[2]);
      },
      60s))
      << "alpha: " << shown(seen[0]) << "\nbeta: " << shown(seen[1]) << "\ngamma: " << shown(seen[2]) << "\n"
      << c.logs();
  std::cerr << "E2E: one holder listed everywhere "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - healed_at)
                   .count()
            << " ms after the heal (pump period 500 ms)\n";
  EXPECT_TRUE(testing::eventually(
      [&] {
        return yielder.log().find("REGISTRY_COLLISION:lab:endpoint id 'dup' already exists in this subnet on node(s): " +
                                  keeper.node_id()) != std::string::npos;
      },
      30s))
      << c.logs();
  EXPECT_EQ(keeper.log().find("REGISTRY_COLLISION"), std::string::npos) << c.logs();
  EXPECT_TRUE(yielder_ready->wait_err("  note: dup is live on " + keeper.name() + " too")) << yielder_ready->err();
  EXPECT_EQ(keeper_ready->err().find("note:"), std::string::npos) << keeper_ready->err();

  // A message from each machine reaches the one holder, none the other.
  for (std::size_t i = 0; i < c.size(); ++i) {
    const std::string body = "from " + c[i].name();
    // Longer than a send's own bounds, so that a failed one says why. A
    // send over a connection that lived through the cut can wait for that
    // connection's next probe (its backed-off timer: tens of seconds after
    // a long cut); the time each took is printed.
    const auto began = std::chrono::steady_clock::now();
    auto sent = c[i].kyt({"send", "dup", "--from", "carol"}, body + "\n", 60s);
    std::cerr << "E2E: send from " << c[i].name() << " took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms: " << sent.err;
    EXPECT_TRUE(sent.exited_with(0) && sent.err.starts_with("SENT")) << sent.describe() << c.logs();
    EXPECT_TRUE(keeper_ready->wait_out("<EVENT type=\"msg\" from=\"carol\">" + body + "</EVENT>\n"))
        << c[i].name() << ": " << sent.err << keeper_ready->out();
  }
  EXPECT_EQ(yielder_ready->out(), "") << yielder_ready->out();
}

}  // namespace
}  // namespace kyt::e2e
