// Removals met by a member that was away and by the removed node itself, on
// namespaced machines driven through `kyt` only: a member that comes back
// after forced revokes (its daemon stopped, its link down) prints no
// message of a removed node, also one holding an interim seed; a removed
// node left behind by two rotations learns it was removed, and every
// command it runs says so.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "e2e/e2e_cluster.h"
#include "e2e/e2e_scenarios_test_support.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "test-support/eventually.h"

namespace kyt::e2e {
namespace {

using namespace std::chrono_literals;

store::RosterStore removal_roster_of(const Node& node) {
  return store::RosterStore::load_from(node.home() / "identity" / "roster.json");
}

store::SubnetRecord removal_record_of(const Node& node, const std::string& subnet) {
  const store::SubnetStore all = store::SubnetStore::load_from(node.home() / "identity" / "subnet.json");
  const store::SubnetRecord* r = all.find(subnet);
  return r ? *r : store::SubnetRecord{};
}

// `kyt send` from `node` in a loop on a thread of its own until stopped,
// every outcome kept.
class RemovedSendLoop {
 public:
  RemovedSendLoop(const Node& node, std::string to, std::string from)
      : thread_([this, &node, to = std::move(to), from = std::move(from)] {
          for (int i = 0; !stop_; ++i) {
            auto r = node.kyt({"send", to, "--from", from}, "removed says " + std::to_string(i));
            std::lock_guard lock(mu_);
            outcomes_.push_back(r.err);
            std::this_thread::sleep_for(200ms);
          }
        }) {}
  ~RemovedSendLoop() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> outcomes() {
    std::lock_guard lock(mu_);
    return outcomes_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> outcomes_;
  std::thread thread_;
};

// Six members; gamma is away (daemon stopped, link down) while alpha
// force-revokes delta and, once epsilon took alpha's new seed, beta
// force-revokes epsilon, which reaches none of the others any more and so
// never hears of it. Epsilon keeps sending to a listener on gamma all
// along; gamma comes back two rotations behind the members, can meet
// epsilon first and take alpha's interim seed from it. No message of
// epsilon reaches gamma.
TEST(RemovalE2e, AMemberBackFromOfflinePrintsNothingFromANodeRemovedMeanwhile) {
  Cluster c({.nodes = 6, .ipv4_prefix = "10.91.44"});
  ASSERT_TRUE(c.started()) << c.start_error();
  if (!c.namespaced()) GTEST_SKIP() << c.fallback_reason();
  Node &a = c[0], &b = c[1], &g = c[2], &d = c[3], &e = c[4];
  ASSERT_EQ(pair_all(c), "") << c.logs();
  {
    auto carol = g.background({"ready", "carol"}, "carol-before");
    ASSERT_TRUE(carol->wait_err("READY:"));
    ASSERT_TRUE(wait_listed(e, "carol", g.name())) << c.logs();
    carol->kill();
  }
  const std::string d_id = d.node_id(), e_id = e.node_id();

  ASSERT_TRUE(g.stop().exited_with(0));
  ASSERT_TRUE(c.isolate(2));
  auto by_a = a.kyt({"subnet", "revoke", d_id, "--force-rotate-seed"});
  ASSERT_TRUE(by_a.exited_with(0)) << by_a.describe();
  const std::string interim = removal_record_of(a, "lab").seed_hex;
  ASSERT_TRUE(testing::eventually([&] { return removal_record_of(e, "lab").seed_hex == interim; }, 45s)) << c.logs();
  // Epsilon hears nothing of its removal: it reaches gamma alone.
  for (const std::size_t other : {0, 1, 3, 5}) ASSERT_TRUE(c.partition(4, other));
  auto by_b = b.kyt({"subnet", "revoke", e_id, "--force-rotate-seed"});
  ASSERT_TRUE(by_b.exited_with(0)) << by_b.describe();
  ASSERT_TRUE(testing::eventually(
      [&] {
        return removal_record_of(a, "lab").seed_hex == removal_record_of(b, "lab").seed_hex &&
               removal_record_of(a, "lab").seed_hex != interim && removal_roster_of(a).is_tombstoned("lab", e_id);
      },
      60s))
      << c.logs();

  // Gamma's daemon starts while its link is still down (its dials to the
  // members fail and back off), with the listener ready; then its link
  // comes back while epsilon sends.
  ASSERT_TRUE(g.start().exited_with(0));
  auto carol = g.background({"ready", "carol"}, "carol-after");
  ASSERT_TRUE(carol->wait_err("READY:"));
  RemovedSendLoop sends(e, "carol@" + g.name(), "eve");
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(c.rejoin(2));
  const std::string settled = removal_record_of(a, "lab").seed_hex;
  EXPECT_TRUE(testing::eventually(
      [&] { return removal_roster_of(g).is_tombstoned("lab", e_id) && removal_record_of(g, "lab").seed_hex == settled; }, 60s))
      << c.logs();
  std::this_thread::sleep_for(5s);
  sends.stop();

  EXPECT_EQ(carol->out().find("removed says"), std::string::npos) << carol->out() << "\n" << g.log();
  for (const std::string& outcome : sends.outcomes()) EXPECT_FALSE(outcome.starts_with("SENT(WAN):")) << outcome;
}

// A node removed by a forced revoke while it was cut off, and left behind
// by a second one (of another node) before it came back: it shares no seed
// with any member, yet it keeps the removal a member sends it, and its
// commands say it was removed and what to do, and fail.
TEST(RemovalE2e, ARemovedNodeIsToldPastTheRotationsAndEveryCommandSaysSo) {
  Cluster c({.nodes = 4, .ipv4_prefix = "10.91.45"});
  ASSERT_TRUE(c.started()) << c.start_error();
  if (!c.namespaced()) GTEST_SKIP() << c.fallback_reason();
  Node &a = c[0], &b = c[1], &d = c[2], &e = c[3];
  ASSERT_EQ(pair_all(c), "") << c.logs();
  auto alice = a.background({"ready", "alice"}, "alice");
  ASSERT_TRUE(alice->wait_err("READY:"));
  ASSERT_TRUE(wait_listed(e, "alice", a.name())) << c.logs();
  const std::string d_id = d.node_id(), e_id = e.node_id();

  ASSERT_TRUE(c.isolate(3));
  auto first = a.kyt({"subnet", "revoke", e_id, "--force-rotate-seed"});
  ASSERT_TRUE(first.exited_with(0)) << first.describe();
  ASSERT_TRUE(testing::eventually([&] { return removal_record_of(b, "lab").epoch == removal_record_of(a, "lab").epoch; }, 45s))
      << c.logs();
  // Delta stays online: it may tell beta of its own removal first, and
  // beta, which may have taken its seed from delta less than a minute
  // before, withdraws that seed; beta and alpha still settle on one seed.
  auto second = a.kyt({"subnet", "revoke", d_id, "--force-rotate-seed"});
  ASSERT_TRUE(second.exited_with(0)) << second.describe();
  ASSERT_TRUE(testing::eventually([&] { return removal_record_of(a, "lab").seed_hex == removal_record_of(b, "lab").seed_hex; }, 45s))
      << c.logs();
  ASSERT_TRUE(c.rejoin(3));

  EXPECT_TRUE(testing::eventually(
      [&] {
        (void)e.kyt({"send", "alice@" + a.name(), "--from", "eve"}, "knock");
        return removal_roster_of(e).is_tombstoned("lab", e_id);
      },
      60s))
      << removal_roster_of(e).to_json() << c.logs();

  const std::string removed = "REMOVED:lab \u2014 this node was removed from the subnet by its members";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"subnet status", {"subnet", "status"}},
      {"subnet status --nodes", {"subnet", "status", "--nodes"}},
      {"daemon status", {"daemon", "status"}},
      {"endpoint list", {"endpoint", "list"}},
      {"send", {"send", "alice@" + a.name(), "--from", "eve"}},
      {"rc", {"rc", "alice@" + a.name()}},
      {"join with the current code", {"subnet", "join", "lab", "--code", current_code(a, "lab")}},
      {"subnet revoke", {"subnet", "revoke", a.node_id()}},
      {"subnet show-code", {"subnet", "show-code", "lab"}},
      {"subnet notify", {"subnet", "notify", "hello", "--from", "eve", "--target", "lab"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = e.kyt(k.args, std::string("hello"), 60s);
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_NE(r.err.find(removed), std::string::npos) << r.describe();
    EXPECT_EQ(r.err.find("no such conn"), std::string::npos) << r.describe();
    EXPECT_EQ(r.err.find("ALREADY_MEMBER"), std::string::npos) << r.describe();
    EXPECT_EQ(r.out.find(a.name()), std::string::npos) << r.describe();  // no member listed
  }
  EXPECT_EQ(alice->out().find("hello"), std::string::npos) << alice->out();
  // A local question needs no verdict of the network.
  auto whoami = e.kyt({"whoami"});
  EXPECT_TRUE(whoami.exited_with(0)) << whoami.describe();
  EXPECT_EQ(whoami.err.find("REMOVED:"), std::string::npos) << whoami.describe();
}

}  // namespace
}  // namespace kyt::e2e
