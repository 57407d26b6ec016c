#include "kyt-proto/registry_eviction.h"

#include <gtest/gtest.h>

namespace kyt::proto {
namespace {

Instance row(std::string node, InstanceStatus status) {
  Instance i;
  i.node = std::move(node);
  i.status = status;
  return i;
}

TEST(EvictAgedOfflineRows, GracePeriodIsStrict) {
  SubnetRegistry snap;
  snap.by_id["e"] = {row("A", InstanceStatus::Offline), row("self", InstanceStatus::Offline)};
  snap.by_id["f"] = {row("B", InstanceStatus::Active)};
  EXPECT_EQ(evict_aged_offline_rows(snap, 1000, 500, "self"), 0u);  // A first seen Offline now
  EXPECT_EQ(snap.offline_since.size(), 1u);                          // this node's row is not tracked
  EXPECT_EQ(evict_aged_offline_rows(snap, 1500, 500, "self"), 0u);  // exactly the grace period: stays
  EXPECT_EQ(evict_aged_offline_rows(snap, 1501, 500, "self"), 1u);  // one more millisecond: removed
  ASSERT_EQ(snap.by_id.at("e").size(), 1u);
  EXPECT_EQ(snap.by_id.at("e")[0].node, "self");
  EXPECT_TRUE(snap.offline_since.empty());
  EXPECT_EQ(evict_aged_offline_rows(snap, 99999, 500, "self"), 0u);  // own rows never go
}

TEST(EvictAgedOfflineRows, ComingBackRestartsThePeriodAndEmptyIdsGo) {
  SubnetRegistry snap;
  snap.by_id["e"] = {row("A", InstanceStatus::Offline)};
  snap.by_id["g"] = {row("C", InstanceStatus::Offline)};
  evict_aged_offline_rows(snap, 0, 100, "self");
  snap.by_id["e"][0].status = InstanceStatus::Active;  // back online: dropped from tracking
  evict_aged_offline_rows(snap, 50, 100, "self");
  snap.by_id["e"][0].status = InstanceStatus::Offline;  // offline again at 90
  evict_aged_offline_rows(snap, 90, 100, "self");
  EXPECT_EQ(evict_aged_offline_rows(snap, 150, 100, "self"), 1u);  // C (since 0) goes, A (since 90) stays
  EXPECT_FALSE(snap.by_id.contains("g"));
  EXPECT_TRUE(snap.by_id.contains("e"));
  // A time before the recorded one counts as no time Offline.
  EXPECT_EQ(evict_aged_offline_rows(snap, 10, 100, "self"), 0u);
  EXPECT_EQ(snap.offline_since.at({"e", "A"}), 90u);
  // The tracking map is never written to the snapshot file.
  EXPECT_EQ(subnet_registry_text(snap).find("offline"), std::string::npos);
}

}  // namespace
}  // namespace kyt::proto
