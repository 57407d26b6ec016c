// Removing and re-admitting members, and several data homes of one machine,
// on paired machines driven through `kyt` only: a forced revoke locks the
// revoked node out on every member while the others take the new seed, a
// re-admission after it lets the node in again everywhere, and a third home
// of the first node's machine joining leaves the first node a member.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <thread>

#include "e2e/e2e_cluster.h"
#include "e2e/e2e_scenarios_test_support.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "test-support/eventually.h"

namespace kyt::e2e {
namespace {

using namespace std::chrono_literals;

store::RosterStore roster_of(const Node& node) {
  return store::RosterStore::load_from(node.home() / "identity" / "roster.json");
}

std::uint64_t epoch_of(const Node& node, const std::string& subnet) {
  const store::SubnetStore all = store::SubnetStore::load_from(node.home() / "identity" / "subnet.json");
  const store::SubnetRecord* r = all.find(subnet);
  return r ? r->epoch : 0;
}

std::string addr_of(const Node& node) { return node.ip() + ":" + std::to_string(node.port()); }

// `kyt send <to> --from <from>` on `node`: whether it was delivered over the
// network, with its output for a failure message.
testing::ProcessResult send(const Node& node, const std::string& to, const std::string& from) {
  return node.kyt({"send", to, "--from", from}, "hello " + to);
}

TEST(TrustE2e, AForcedRevokeLocksTheNodeOutEverywhereAndARejoinLetsItBackIn) {
  Cluster c({.ipv4_prefix = "10.91.7"});
  ASSERT_TRUE(c.started()) << c.start_error();
  Node &a = c[0], &b = c[1], &g = c[2];
  ASSERT_EQ(pair_all(c), "") << c.logs();
  auto alice = a.background({"ready", "alice"}, "alice");
  auto carol = g.background({"ready", "carol"}, "carol");
  ASSERT_TRUE(alice->wait_err("READY:") && carol->wait_err("READY:"));
  ASSERT_TRUE(wait_listed(b, "alice", "alpha") && wait_listed(b, "carol", "gamma")) << c.logs();
  const std::string b_id = b.node_id(), g_id = g.node_id();
  const std::uint64_t before = epoch_of(a, "lab");

  auto revoked = a.kyt({"subnet", "revoke", b_id, "--force-rotate-seed"});
  ASSERT_TRUE(revoked.exited_with(0)) << revoked.describe();
  const std::time_t revoked_at = std::time(nullptr);
  ASSERT_NE(revoked.err.find("seed rotated NOW for [lab]"), std::string::npos) << revoked.err;
  const std::uint64_t rotated = epoch_of(a, "lab");
  ASSERT_GT(rotated, before);

  // The other member takes the new seed, and the removal with it.
  EXPECT_TRUE(testing::eventually(
      [&] { return epoch_of(g, "lab") == rotated && roster_of(g).is_tombstoned("lab", b_id); }, 45s))
      << "gamma: epoch " << epoch_of(g, "lab") << ", tombstones " << roster_of(g).tombstones.size() << "\n"
      << c.logs();
  // With its connections gone, the revoked node proves the old seed to the
  // other member, is refused, and is handed no new seed.
  ASSERT_TRUE(b.restart().exited_with(0));
  EXPECT_EQ(g.connect(b_id, addr_of(b)), "seed-proof failed: peer is not a subnet member") << c.logs();
  EXPECT_EQ(epoch_of(b, "lab"), before);
  // The member that refused it told it why, and its sends say so.
  auto refused = send(b, "carol@gamma", "bob");
  EXPECT_FALSE(refused.err.starts_with("SENT(WAN):")) << refused.describe();
  EXPECT_NE(refused.err.find("REMOVED:lab \u2014 this node was removed from the subnet by its members"), std::string::npos)
      << refused.describe();

  // Re-admitted with the current code, it is a member on every node again.
  // Its daemon runs on: having left, it answers no join search for the
  // subnet, its own included.
  // A removal and a re-admission are ordered by their stamps in whole
  // seconds, and the removal wins a tie: the re-admission comes in a later
  // second than the removal, as one a person makes does.
  ASSERT_TRUE(testing::eventually([&] { return std::time(nullptr) > revoked_at; }, std::chrono::seconds(5)));
  auto left = b.kyt({"subnet", "leave", "lab"});
  ASSERT_TRUE(left.exited_with(0)) << left.describe();
  // It was removed and the seed rotated: nothing left to advise rotating.
  EXPECT_NE(left.err.find("The members had already removed this machine"), std::string::npos) << left.err;
  auto rejoined = join(b, a, "lab");
  ASSERT_TRUE(rejoined.exited_with(0)) << rejoined.describe() << c.logs();
  ASSERT_TRUE(rejoined.out.starts_with("JOINED SUBNET: lab\n")) << rejoined.out;
  std::string seen;
  EXPECT_TRUE(testing::eventually(
      [&] {
        for (const Node* node : {&a, &g, &b}) {
          const store::RosterStore r = roster_of(*node);
          seen = node->name() + ":\n" + r.to_json();
          if (!r.is_member("lab", b_id)) return false;
        }
        return true;
      },
      45s))
      << seen << "\n"
      << c.logs();
  std::string last;
  EXPECT_TRUE(testing::eventually(
      [&] {
        for (const std::string to : {"alice@alpha", "carol@gamma"}) {
          auto r = send(b, to, "bob");
          last = to + ": " + r.describe();
          if (!r.err.starts_with("SENT(WAN):")) return false;
        }
        return true;
      },
      30s))
      << last << c.logs();
  EXPECT_TRUE(alice->wait_out("hello alice@alpha"));
  EXPECT_TRUE(carol->wait_out("hello carol@gamma"));
  // Still a member everywhere once the rosters went round again.
  for (const Node* node : {&a, &g}) EXPECT_TRUE(roster_of(*node).is_member("lab", b_id)) << node->name();
}

// A plain revoke leaves the seed as it was until the window closes, and the
// removed machine holds it: its key is refused by every member until the
// seed has rotated, with a line that says so and how to re-admit it now. A
// forced rotation does that, and the machine then pairs again with the new
// code.
TEST(TrustE2e, APlainRevokeKeepsTheRemovedKeyFromPairingUntilTheSeedRotates) {
  Cluster c({.ipv4_prefix = "10.91.12"});
  ASSERT_TRUE(c.started()) << c.start_error();
  Node &a = c[0], &b = c[1], &g = c[2];
  ASSERT_EQ(pair_all(c), "") << c.logs();
  const std::string g_id = g.node_id();
  const std::uint64_t before = epoch_of(a, "lab");

  auto revoked = a.kyt({"subnet", "revoke", g_id});
  ASSERT_TRUE(revoked.exited_with(0)) << revoked.describe();
  EXPECT_NE(revoked.err.find("Until the seed rotates, anyone who holds it (the revoked nodes included) can make a "
                             "current code"),
            std::string::npos)
      << revoked.err;
  EXPECT_NE(revoked.err.find("--force-rotate-seed"), std::string::npos) << revoked.err;
  const std::time_t revoked_at = std::time(nullptr);
  ASSERT_TRUE(testing::eventually([&] { return roster_of(b).is_tombstoned("lab", g_id); }, 45s)) << c.logs();
  ASSERT_EQ(epoch_of(a, "lab"), before);

  // The removed machine leaves and tries again with the code it can make
  // itself (the current one): every member turns it away.
  ASSERT_TRUE(testing::eventually([&] { return std::time(nullptr) > revoked_at; }, 5s));
  auto left = g.kyt({"subnet", "leave", "lab"});
  ASSERT_TRUE(left.exited_with(0)) << left.describe();
  auto refused = join(g, a, "lab");
  EXPECT_TRUE(refused.exited_with(1)) << refused.describe();
  EXPECT_NE(refused.err.find("JOIN_REFUSED:lab: the members removed this machine and the subnet's seed has not "
                             "rotated since"),
            std::string::npos)
      << refused.describe() << c.logs();
  EXPECT_NE(refused.err.find("kyt subnet revoke " + g_id + " --force-rotate-seed"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out.find("JOINED"), std::string::npos) << refused.out;
  EXPECT_NE(a.log().find("was removed from the subnet and its seed has not rotated since"), std::string::npos)
      << a.log();
  for (const Node* member : {&a, &b}) EXPECT_FALSE(roster_of(*member).is_member("lab", g_id)) << member->name();

  // A forced rotation re-admits it: the new code pairs it again.
  auto rotated = a.kyt({"subnet", "revoke", g_id, "--force-rotate-seed"});
  ASSERT_TRUE(rotated.exited_with(0)) << rotated.describe();
  ASSERT_GT(epoch_of(a, "lab"), before);
  ASSERT_TRUE(testing::eventually([&] { return epoch_of(b, "lab") == epoch_of(a, "lab"); }, 45s)) << c.logs();
  auto rejoined = join(g, a, "lab");
  ASSERT_TRUE(rejoined.exited_with(0)) << rejoined.describe() << c.logs();
  EXPECT_TRUE(rejoined.out.starts_with("JOINED SUBNET: lab\n")) << rejoined.out;
  EXPECT_TRUE(testing::eventually(
      [&] { return roster_of(a).is_member("lab", g_id) && roster_of(b).is_member("lab", g_id); }, 45s))
      << c.logs();
}

std::string seed_of(const Node& node, const std::string& subnet) {
  const store::SubnetStore all = store::SubnetStore::load_from(node.home() / "identity" / "subnet.json");
  const store::SubnetRecord* r = all.find(subnet);
  return r ? r->seed_hex : "";
}

// Holds `done` true at every look for `span`; false at the first look
// where it is not.
template <class F>
bool holds_throughout(F&& done, std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    if (!done()) return false;
    std::this_thread::sleep_for(250ms);
  }
  return done();
}

// A plain revoke made while the revoking node is cut off holds on every
// member, although the revoked node restarts, refreshes its row at the
// others before they hear of the removal, and claims on its own row a later
// admission, a later last-seen and a higher lease epoch than the removal.
TEST(TrustE2e, APlainRevokeHoldsThroughAPartitionAndTheRevokedNodesOwnRows) {
  Cluster c({.nodes = 4, .ipv4_prefix = "10.91.41"});
  ASSERT_TRUE(c.started()) << c.start_error();
  if (!c.namespaced()) GTEST_SKIP() << c.fallback_reason();
  Node &a = c[0], &b = c[1], &g = c[2], &d = c[3];
  ASSERT_EQ(pair_all(c), "") << c.logs();
  auto carol = g.background({"ready", "carol"}, "carol");
  ASSERT_TRUE(carol->wait_err("READY:"));
  ASSERT_TRUE(wait_listed(d, "carol", "gamma")) << c.logs();
  const std::string d_id = d.node_id();

  ASSERT_TRUE(c.isolate(0));
  auto revoked = a.kyt({"subnet", "revoke", d_id});
  ASSERT_TRUE(revoked.exited_with(0)) << revoked.describe();
  ASSERT_TRUE(revoked.err.starts_with("REVOKED:1 node")) << revoked.err;

  // The revoked node comes back with a row that says it was admitted, seen
  // and leased after the removal, and shows it to the members in reach.
  ASSERT_TRUE(d.stop().exited_with(0));
  {
    std::ofstream(d.home() / "identity" / "epoch", std::ios::trunc) << "1000000";
    const auto path = d.home() / "identity" / "roster.json";
    store::RosterStore r = store::RosterStore::load_from(path);
    for (store::RosterEntry& m : r.members) {
      if (m.pubkey_hex != d_id) continue;
      m.last_seen = "9999999999";
      m.admitted = "9999999999";
    }
    ASSERT_TRUE(r.save_to(path));
  }
  ASSERT_TRUE(d.start().exited_with(0));
  ASSERT_TRUE(testing::eventually(
      [&] {
        const store::RosterStore r = roster_of(g);
        const store::RosterEntry* row = r.find_member("lab", d_id);
        return row && row->lease_epoch >= 1000000;
      },
      45s))
      << roster_of(g).to_json() << c.logs();

  ASSERT_TRUE(c.rejoin(0));
  // Every member takes the removal, and the revoking node keeps it.
  EXPECT_TRUE(testing::eventually(
      [&] { return roster_of(b).is_tombstoned("lab", d_id) && roster_of(g).is_tombstoned("lab", d_id); }, 45s))
      << "beta:\n" << roster_of(b).to_json() << "\ngamma:\n" << roster_of(g).to_json() << c.logs();
  EXPECT_TRUE(holds_throughout([&] { return roster_of(a).is_tombstoned("lab", d_id); }, 20s))
      << roster_of(a).to_json() << c.logs();
  for (const Node* node : {&b, &g}) EXPECT_TRUE(roster_of(*node).is_tombstoned("lab", d_id)) << node->name();
  // And the revoked node no longer delivers.
  std::string last;
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto r = send(d, "carol@gamma", "dave");
        last = r.describe();
        return !r.err.starts_with("SENT(WAN):");
      },
      30s))
      << last << c.logs();
}

// Two forced revokes started together on two members, each removing another
// node: the two members settle on one seed within a minute and reach each
// other on it; neither revoked node holds that seed or reaches them, also
// when a member handed its new seed to the node the other removed before it
// heard of that removal.
TEST(TrustE2e, TwoForcedRevokesAtOnceEndOnOneSeedWithoutTheRevokedNodes) {
  Cluster c({.nodes = 4, .ipv4_prefix = "10.91.42"});
  ASSERT_TRUE(c.started()) << c.start_error();
  Node &a = c[0], &b = c[1], &g = c[2], &d = c[3];
  ASSERT_EQ(pair_all(c), "") << c.logs();
  auto alice = a.background({"ready", "alice"}, "alice");
  auto bob = b.background({"ready", "bob"}, "bob");
  ASSERT_TRUE(alice->wait_err("READY:") && bob->wait_err("READY:"));
  ASSERT_TRUE(wait_listed(g, "alice", "alpha") && wait_listed(d, "bob", "beta")) << c.logs();
  const std::string a_id = a.node_id(), b_id = b.node_id(), g_id = g.node_id(), d_id = d.node_id();
  const std::uint64_t before = epoch_of(a, "lab");

  auto by_a = std::async(std::launch::async, [&] { return a.kyt({"subnet", "revoke", g_id, "--force-rotate-seed"}); });
  auto by_b = std::async(std::launch::async, [&] { return b.kyt({"subnet", "revoke", d_id, "--force-rotate-seed"}); });
  const ProcessResult ra = by_a.get(), rb = by_b.get();
  ASSERT_TRUE(ra.exited_with(0)) << ra.describe();
  ASSERT_TRUE(rb.exited_with(0)) << rb.describe();
  const std::string rotated_a = seed_of(a, "lab"), rotated_b = seed_of(b, "lab");

  std::string seen;
  EXPECT_TRUE(testing::eventually(
      [&] {
        seen = "alpha " + std::to_string(epoch_of(a, "lab")) + " " + seed_of(a, "lab") + ", beta " +
               std::to_string(epoch_of(b, "lab")) + " " + seed_of(b, "lab");
        return epoch_of(a, "lab") > before && seed_of(a, "lab") == seed_of(b, "lab") &&
               roster_of(a).is_tombstoned("lab", d_id) && roster_of(b).is_tombstoned("lab", g_id);
      },
      60s))
      << seen << "\nalpha:\n" << roster_of(a).to_json() << "\nbeta:\n" << roster_of(b).to_json() << "\n"
      << c.logs();
  const std::string settled = seed_of(a, "lab");
  // Neither revoked node holds the seed the members agreed on.
  for (const Node* revoked : {&g, &d})
    EXPECT_NE(seed_of(*revoked, "lab"), settled)
        << revoked->name() << " holds the agreed seed; after the revokes: alpha " << rotated_a << ", beta "
        << rotated_b;
  // Fresh connections prove the settled seed both ways.
  ASSERT_TRUE(a.restart().exited_with(0));
  EXPECT_EQ(a.connect(b_id, addr_of(b)), "") << c.logs();
  ASSERT_TRUE(b.restart().exited_with(0));
  EXPECT_EQ(b.connect(a_id, addr_of(a)), "") << c.logs();
  // A member that had not yet heard of a removal may have handed its seed
  // to the removed node before: it is refused all the same.
  for (const Node* revoked : {&g, &d}) {
    for (const Node* member : {&a, &b}) {
      EXPECT_NE((*member).connect(revoked == &g ? g_id : d_id, addr_of(*revoked)), "")
          << member->name() << " reached " << revoked->name();
    }
  }
  std::string last;
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto r = send(a, "bob@beta", "alice");
        last = r.describe();
        return r.err.starts_with("SENT(WAN):");
      },
      30s))
      << last << c.logs();
  EXPECT_TRUE(bob->wait_out("hello bob@beta"));
  for (Node* revoked : {&g, &d}) {
    auto r = send(*revoked, "alice@alpha", "eve");
    EXPECT_FALSE(r.err.starts_with("SENT(WAN):")) << revoked->name() << ": " << r.describe();
  }
  EXPECT_EQ(seed_of(a, "lab"), settled);
  EXPECT_EQ(seed_of(b, "lab"), settled);
}

// Two members remove each other with forced revokes started together. The
// other two members end on one seed and one view of the removals within a
// minute: a revoker they removed holds no seed of theirs and reaches none of
// them; a revoker they keep shares their seed and reaches them.
TEST(TrustE2e, AMutualForcedRevokeEndsOnOneViewWithoutTheRemovedRevoker) {
  Cluster c({.nodes = 4, .ipv4_prefix = "10.91.43"});
  ASSERT_TRUE(c.started()) << c.start_error();
  Node &a = c[0], &b = c[1], &g = c[2], &d = c[3];
  ASSERT_EQ(pair_all(c), "") << c.logs();
  auto carol = g.background({"ready", "carol"}, "carol");
  ASSERT_TRUE(carol->wait_err("READY:"));
  ASSERT_TRUE(wait_listed(a, "carol", "gamma") && wait_listed(b, "carol", "gamma")) << c.logs();
  const std::string a_id = a.node_id(), b_id = b.node_id(), g_id = g.node_id();
  const std::uint64_t before = epoch_of(a, "lab");

  auto by_a = std::async(std::launch::async, [&] { return a.kyt({"subnet", "revoke", b_id, "--force-rotate-seed"}); });
  auto by_b = std::async(std::launch::async, [&] { return b.kyt({"subnet", "revoke", a_id, "--force-rotate-seed"}); });
  const ProcessResult ra = by_a.get(), rb = by_b.get();
  ASSERT_TRUE(ra.exited_with(0)) << ra.describe();
  ASSERT_TRUE(rb.exited_with(0)) << rb.describe();

  const auto describe = [&](const Node& n) {
    const store::RosterStore r = roster_of(n);
    return n.name() + (r.is_tombstoned("lab", a_id) ? " -alpha" : "") + (r.is_tombstoned("lab", b_id) ? " -beta" : "") +
           " " + seed_of(n, "lab");
  };
  std::vector<Node*> kept, out;
  std::string seen;
  const auto one_view = [&] {
    seen = describe(g) + ", " + describe(d) + ", " + describe(a) + ", " + describe(b);
    kept.clear();
    out.clear();
    const std::string agreed = seed_of(g, "lab");
    if (epoch_of(g, "lab") <= before || seed_of(d, "lab") != agreed) return false;
    const store::RosterStore rg = roster_of(g), rd = roster_of(d);
    for (Node* revoker : {&a, &b}) {
      const std::string id = revoker->node_id();
      if (rg.is_tombstoned("lab", id) != rd.is_tombstoned("lab", id)) return false;
      (rg.is_tombstoned("lab", id) ? out : kept).push_back(revoker);
    }
    return !out.empty() && std::ranges::all_of(kept, [&](Node* n) { return seed_of(*n, "lab") == agreed; }) &&
           std::ranges::none_of(out, [&](Node* n) { return seed_of(*n, "lab") == agreed; });
  };
  EXPECT_TRUE(testing::eventually(one_view, 60s))
      << seen << "\ngamma:\n" << roster_of(g).to_json() << "\ndelta:\n" << roster_of(d).to_json() << "\n"
      << c.logs();
  const std::vector<Node*> removed = out;
  // Fresh connections prove the agreed seed; a removed revoker is refused.
  ASSERT_TRUE(d.restart().exited_with(0));
  EXPECT_EQ(d.connect(g_id, addr_of(g)), "") << c.logs();
  for (Node* revoker : out) {
    EXPECT_NE(g.connect(revoker->node_id(), addr_of(*revoker)), "") << "gamma reached " << revoker->name();
    auto refused = send(*revoker, "carol@gamma", "out");
    EXPECT_FALSE(refused.err.starts_with("SENT(WAN):")) << refused.describe();
  }
  for (Node* revoker : kept) {
    std::string last;
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto r = send(*revoker, "carol@gamma", "kept");
          last = r.describe();
          return r.err.starts_with("SENT(WAN):");
        },
        30s))
        << last << c.logs();
  }
  // A removal heard late can still withdraw the seed (to a lower one of the
  // same epoch): whatever seed the members end on, they end on it together,
  // with the same revoker removed, and no removed revoker holds it.
  EXPECT_TRUE(testing::eventually(one_view, 60s)) << seen << c.logs();
  EXPECT_EQ(out, removed) << seen;
}

// A node that left a subnet rejoins it with its daemon running on. While the
// other member is out of reach the search finds nothing, not the node's own
// rendezvous answer for the subnet it left; back in reach, the other member
// answers, the join succeeds and messages flow again.
TEST(TrustE2e, ANodeThatLeftFindsOnlyTheOtherMemberWhenItRejoins) {
  Cluster c({.nodes = 2, .ipv4_prefix = "10.91.17"});
  ASSERT_TRUE(c.started()) << c.start_error();
  if (!c.namespaced()) GTEST_SKIP() << c.fallback_reason();
  Node &a = c[0], &b = c[1];
  ASSERT_EQ(pair_all(c), "") << c.logs();
  auto alice = a.background({"ready", "alice"}, "alice");
  ASSERT_TRUE(alice->wait_err("READY:"));
  const std::string a_id = a.node_id();
  // The joined node answers the subnet's rendezvous too, before it leaves.
  ASSERT_TRUE(testing::eventually([&] { return b.log().find("PAIR_MEET_UP:lab") != std::string::npos; }, 45s))
      << b.log();

  auto left = b.kyt({"subnet", "leave", "lab"});
  ASSERT_TRUE(left.exited_with(0)) << left.describe();
  ASSERT_TRUE(c.partition(0, 1));
  // The search alone (no code at hand): it names the member it found.
  auto search = b.background({"subnet", "join", "lab"}, "search");
  EXPECT_TRUE(search->wait_err("still searching", 20s)) << search->err();
  ASSERT_TRUE(c.heal(0, 1));
  search->wait(120s);
  EXPECT_NE(search->err().find("Found a \"lab\" member (" + a_id.substr(0, 12)), std::string::npos) << search->err();

  auto rejoined = join(b, a, "lab");
  ASSERT_TRUE(rejoined.exited_with(0)) << rejoined.describe() << c.logs();
  EXPECT_TRUE(rejoined.out.starts_with("JOINED SUBNET: lab\n")) << rejoined.out;
  std::string last;
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto r = send(b, "alice@alpha", "bob");
        last = r.describe();
        return r.err.starts_with("SENT(WAN):");
      },
      30s))
      << last << c.logs();
  EXPECT_TRUE(alice->wait_out("hello alice@alpha"));
}

// Three data homes of one machine (one name, one machine id): the first
// creates the subnet, the second joins, then the third. Each stays a node of
// its own; the first is never taken for an old key of the third.
TEST(TrustE2e, ThreeHomesOfOneMachineStayThreeNodes) {
  Cluster c({.names = {"box", "box", "box"}, .ipv4_prefix = "10.91.8"});
  ASSERT_TRUE(c.started()) << c.start_error();
  Node &a = c[0], &b = c[1], &g = c[2];
  const std::string a_id = a.node_id(), b_id = b.node_id(), g_id = g.node_id();
  ASSERT_TRUE(a.kyt({"subnet", "create", "lab"}).exited_with(0));
  auto joined_b = join(b, a, "lab");
  ASSERT_TRUE(joined_b.exited_with(0)) << joined_b.describe() << c.logs();
  // Agents on the first two homes, known to the first: its registry then
  // holds rows of its own machine under both ids.
  auto alice = a.background({"ready", "alice"}, "alice");
  auto bob = b.background({"ready", "bob"}, "bob");
  ASSERT_TRUE(alice->wait_err("READY:") && bob->wait_err("READY:"));
  ASSERT_TRUE(wait_listed(a, "alice", "box") && wait_listed(a, "bob", "box")) << c.logs();

  auto joined_g = join(g, a, "lab");
  ASSERT_TRUE(joined_g.exited_with(0)) << joined_g.describe() << c.logs();
  ASSERT_TRUE(testing::eventually(
      [&] { return a.log().find("PAIRED: joiner " + g_id + " recorded in subnet 'lab'") != std::string::npos; }))
      << a.log();
  EXPECT_EQ(a.log().find("MACHINE_REKEYED"), std::string::npos) << a.log();
  const store::RosterStore at_a = roster_of(a);
  EXPECT_TRUE(at_a.tombstones.empty()) << at_a.to_json();
  for (const std::string& id : {a_id, b_id, g_id}) EXPECT_TRUE(at_a.is_member("lab", id)) << id;

  // Every home reaches the first one's agent, and the first reaches the second's.
  for (Node* from : {&b, &g}) {
    std::string last;
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto r = send(*from, "alice@" + a_id.substr(0, 12), "carol");
          last = r.describe();
          return r.err == "SENT(WAN):alice@" + a_id + "\n";
        },
        30s))
        << last << c.logs();
  }
  auto to_bob = send(a, "bob@" + b_id.substr(0, 12), "alice");
  EXPECT_EQ(to_bob.err, "SENT(WAN):bob@" + b_id + "\n") << to_bob.describe() << c.logs();
  for (const Node* node : {&a, &b, &g}) {
    const store::RosterStore r = roster_of(*node);
    EXPECT_FALSE(r.is_tombstoned("lab", a_id)) << node->name() << "\n" << r.to_json();
  }
}

}  // namespace
}  // namespace kyt::e2e
