/*
 * Exercises the registry rules on small in-memory maps: merging by epoch, claiming an id, settling
 * an id with several holders, and merging node labels. Rows come from helpers that set just the
 * node, epoch, status and, for stopped rows, the bound flag, so whole rows can be compared
 * directly. A fake visibility query stands in for the store. Tests of refused or hidden claims
 * also check that the stored rows did not change, since an error result alone would not show that.
 */
#include "kyt-proto/registry_claim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

namespace kyt::proto {
namespace {

// Fields not set here keep their defaults, so two calls with the same arguments give equal rows.
Instance row(std::string node, std::uint64_t epoch, InstanceStatus status = InstanceStatus::Active) {
  Instance i;
  i.node = std::move(node);
  i.epoch = epoch;
  i.status = status;
  return i;
}

// Hides the listed (endpoint, subnet) pairs; with hide_new, hides the rest too.
class FakeVisibility : public VisibilityQuery {
 public:
  std::set<std::pair<std::string, std::string>> hidden;
  bool is_hidden(std::string_view id, std::string_view subnet, bool hide_new) const override {
    // The set is keyed by owned strings, so both views are copied to build the key for the lookup.
    return hide_new || hidden.count({std::string(id), std::string(subnet)}) > 0;
  }
};

// Walks one list through all three outcomes. Epochs 5 and 4 for A are dropped against the stored
// 5, and 6 replaces the row at index 0, leaving B at index 1.
TEST(MergeInstance, ByNodeAndEpoch) {
  RegistryById by_id;
  EXPECT_EQ(merge_instance(by_id, "e", row("A", 5)), MergeOutcome::Added);
  EXPECT_EQ(merge_instance(by_id, "e", row("B", 1)), MergeOutcome::Added);
  // Same epoch: the stored row stays, even with another status.
  EXPECT_EQ(merge_instance(by_id, "e", row("A", 5, InstanceStatus::Offline)), MergeOutcome::Stale);
  EXPECT_EQ(merge_instance(by_id, "e", row("A", 4)), MergeOutcome::Stale);
  EXPECT_EQ(by_id.at("e")[0].status, InstanceStatus::Active);
  EXPECT_EQ(merge_instance(by_id, "e", row("A", 6, InstanceStatus::Dormant)), MergeOutcome::Updated);
  ASSERT_EQ(by_id.at("e").size(), 2u);
  EXPECT_EQ(by_id.at("e")[0], row("A", 6, InstanceStatus::Dormant));
  EXPECT_EQ(by_id.at("e")[1].node, "B");
}

// The stored epoch starts at 2: claims at 2 and 1 both leave it alone, and 3 replaces it. No other
// node has a row, so epochs alone decide the outcome.
TEST(ClaimLocalInstance, Outcomes) {
  FakeVisibility vis;
  RegistryById by_id;
  EXPECT_EQ(claim_local_instance(by_id, vis, "home", false, "e", row("me", 2)), ClaimOutcome::Added);
  ASSERT_EQ(by_id.at("e").size(), 1u);
  EXPECT_EQ(claim_local_instance(by_id, vis, "home", false, "e", row("me", 2)), ClaimOutcome::Unchanged);
  EXPECT_EQ(claim_local_instance(by_id, vis, "home", false, "e", row("me", 1)), ClaimOutcome::Unchanged);
  EXPECT_EQ(by_id.at("e")[0].epoch, 2u);
  EXPECT_EQ(claim_local_instance(by_id, vis, "home", false, "e", row("me", 3)), ClaimOutcome::Replaced);
  EXPECT_EQ(by_id.at("e")[0].epoch, 3u);
}

// This node's own row is Offline, so it does not hold the id and its higher epoch 9 gives no right
// to it. The dormant row on A still counts as a holder, and the names come out as B, A rather than
// sorted.
TEST(ClaimLocalInstance, CollisionNamesOtherNodesInListOrder) {
  FakeVisibility vis;
  RegistryById by_id;
  by_id["e"] = {row("B", 1), row("me", 1, InstanceStatus::Offline), row("A", 1, InstanceStatus::Dormant)};
  const RegistryById before = by_id;
  auto r = claim_local_instance(by_id, vis, "home", false, "e", row("me", 9));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IdCollision{"e", {"B", "A"}}));
  EXPECT_EQ(r.error().message(), "endpoint id 'e' already exists in this subnet on node(s): B, A");
  EXPECT_EQ(by_id, before);
}

// Differs from a live suspended row only in bound, which is what makes it let go of the id.
Instance stopped_row(std::string node, std::uint64_t epoch) {
  Instance i = row(std::move(node), epoch, InstanceStatus::Suspended);
  i.bound = false;
  return i;
}

// Only rows that hold the id collide: one its node stopped, shut down or
// purged yields to a live one, and a node's news of an id it has or lets go
// always goes in.
TEST(ClaimEndpointRow, RowsThatLetTheIdGoYieldAndOwnNewsAlwaysGoesIn) {
  // Suspended but still holding the id: bound keeps its default, unlike in stopped_row.
  Instance suspended_live = row("me", 5, InstanceStatus::Suspended);
  struct Case {
    const char* what;
    std::vector<Instance> stored;
    Instance claimed;
    std::vector<std::string> colliding;  // empty: merged
  };
  // The last four cases vary this node's side against a live row on A. Letting the id go, or
  // already holding it, merges; starting from a stopped row does not, although epoch 5 is higher
  // than the stored 2.
  const std::vector<Case> cases = {
      {"another node stopped it", {stopped_row("A", 3)}, row("me", 5), {}},
      {"another node purged it (or its daemon stopped)", {row("A", 3, InstanceStatus::Offline)}, row("me", 5), {}},
      {"another node runs it", {row("A", 3)}, row("me", 5), {"A"}},
      {"another node keeps it suspended with its listener", {row("A", 3, InstanceStatus::Suspended)}, row("me", 5),
       {"A"}},
      {"another node's program runs unbound", {[] {
         Instance i = row("A", 3, InstanceStatus::Dormant);
         i.bound = false;
         return i;
       }()},
       row("me", 5), {"A"}},
      {"this node stopped it after another took it", {row("A", 3), row("me", 2)}, stopped_row("me", 5), {}},
      {"this node's daemon says it is gone", {row("A", 3), row("me", 2)}, row("me", 5, InstanceStatus::Offline), {}},
      {"this node had it live when another took it too", {row("A", 3), row("me", 2)}, suspended_live, {}},
      {"this node runs it again while another has it", {row("A", 3), stopped_row("me", 2)}, row("me", 5), {"A"}},
  };
  for (const Case& c : cases) {
    // Adds the case's description to any failure below, as the assertions are shared by all the
    // cases.
    SCOPED_TRACE(c.what);
    RegistryById by_id;
    by_id["e"] = c.stored;
    auto r = claim_endpoint_row(by_id, "e", c.claimed);
    if (!c.colliding.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().nodes, c.colliding);
      // A refusal must leave the list exactly as stored, including this node's own older row.
      EXPECT_EQ(by_id.at("e"), c.stored);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    const auto& rows = by_id.at("e");
    // Compares the whole row, so a claim dropped as Stale would be caught. Every merged case
    // claims at epoch 5, above this node's stored epoch 2 where it has one.
    EXPECT_NE(std::ranges::find(rows, c.claimed), rows.end());
  }
}

// Two nodes holding one id (taken while apart): the lowest node id keeps it
// on every machine, whatever order the rows came in; rows that hold nothing
// are left as they are.
TEST(SettleCollidedId, TheLowestNodeIdKeepsItWhateverTheOrder) {
  struct Case {
    const char* what;
    std::vector<Instance> stored;
    std::vector<std::string> yielded;
    std::vector<std::string> holders;  // after
  };
  // The second and third cases hold the same rows in opposite order and must keep A both times.
  // A's epoch 9 and C's epoch 3 play no part in the choice.
  const std::vector<Case> cases = {
      {"one holder", {row("B", 3)}, {}, {"B"}},
      {"two holders", {row("C", 3), row("A", 9)}, {"C"}, {"A"}},
      {"the same two the other way round", {row("A", 9), row("C", 3)}, {"C"}, {"A"}},
      {"three, one suspended", {row("C", 1), row("B", 2, InstanceStatus::Suspended), row("D", 4)}, {"C", "D"}, {"B"}},
      {"a stopped row does not count", {row("A", 3, InstanceStatus::Offline), row("C", 4)}, {}, {"C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryById by_id;
    by_id["e"] = c.stored;
    EXPECT_EQ(settle_collided_id(by_id, "e"), c.yielded);
    std::vector<std::string> holders;
    for (const Instance& r : by_id.at("e")) {
      if (row_holds_id(r)) holders.push_back(r.node);
      // Settling adds no rows, so each row is found among the stored ones and before can be
      // dereferenced. Equal epochs show that only the status was changed.
      const auto before = std::ranges::find(c.stored, r.node, &Instance::node);
      EXPECT_EQ(r.epoch, before->epoch);
    }
    EXPECT_EQ(holders, c.holders);
  }
  // An id with no list yields nothing.
  RegistryById none;
  EXPECT_TRUE(settle_collided_id(none, "e").empty());
}

TEST(ClaimLocalInstance, HiddenComesBeforeCollision) {
  FakeVisibility vis;
  vis.hidden.insert({"e", "home"});
  RegistryById by_id;
  by_id["e"] = {row("B", 1)};
  const RegistryById before = by_id;
  // B holds "e" at this point, so without the visibility check coming first this claim would
  // return a collision.
  EXPECT_EQ(claim_local_instance(by_id, vis, "home", false, "e", row("me", 1)), ClaimOutcome::Hidden);
  // "f" is not in the hidden set; hide_new alone hides it. The comparison below also proves that
  // no empty list was created for it.
  EXPECT_EQ(claim_local_instance(by_id, vis, "other", true, "f", row("me", 1)), ClaimOutcome::Hidden);
  EXPECT_EQ(by_id, before);
  // Visible in another subnet: claimed there.
  RegistryById other;
  EXPECT_EQ(claim_local_instance(other, vis, "other", false, "e", row("me", 1)), ClaimOutcome::Added);
}

// The id "e" has no other holder and goes through all three merge outcomes. For "f" this node has
// no row at all, which is treated like a row that does not hold the id, so both other nodes are
// named.
TEST(ClaimEndpointRow, MergesWithoutVisibilityOrRefusesOnCollision) {
  RegistryById by_id;
  EXPECT_EQ(claim_endpoint_row(by_id, "e", row("me", 1)), MergeOutcome::Added);
  EXPECT_EQ(claim_endpoint_row(by_id, "e", row("me", 1)), MergeOutcome::Stale);
  EXPECT_EQ(claim_endpoint_row(by_id, "e", row("me", 2)), MergeOutcome::Updated);
  by_id["f"] = {row("A", 1), row("B", 1)};
  auto r = claim_endpoint_row(by_id, "f", row("me", 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "endpoint id 'f' already exists in this subnet on node(s): A, B");
  EXPECT_EQ(by_id.at("f").size(), 2u);
}

// An equal epoch does not replace the label even though its text differs, so the first label
// stored at epoch 2 stays until epoch 3 arrives.
TEST(MergeNodeLabel, ByEpoch) {
  SubnetRegistry snap;
  EXPECT_EQ(merge_node_label(snap, "n", "desk", 2), MergeOutcome::Added);
  EXPECT_EQ(merge_node_label(snap, "n", "other", 2), MergeOutcome::Stale);
  EXPECT_EQ(merge_node_label(snap, "n", "old", 1), MergeOutcome::Stale);
  EXPECT_EQ(snap.node_labels.at("n"), (NodeLabel{"desk", 2}));
  EXPECT_EQ(merge_node_label(snap, "n", "laptop", 3), MergeOutcome::Updated);
  EXPECT_EQ(snap.node_labels.at("n"), (NodeLabel{"laptop", 3}));
}

}  // namespace
}  // namespace kyt::proto
