#include "kyt-delivery/snapshot_prune.h"

#include <gtest/gtest.h>

#include <memory>

#include "kyt-delivery/registry_host.h"
#include "kyt-json/json_codec.h"
#include "kyt-store/read_text_file.h"
#include "test-support/node_ids.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;
using proto::InstanceStatus;

using kyt::testing::node;

wire::RegistryUpdate upd(const std::string& subnet, const std::string& id, const std::string& n) {
  proto::Instance i;
  i.node = n;
  i.status = InstanceStatus::Active;
  i.epoch = 1;
  return {subnet, id, std::move(i)};
}

proto::SubnetRegistry file_of(const fs::path& dir, const std::string& subnet) {
  auto reg = proto::parse_subnet_registry(store::read_text_file(dir / (subnet + ".json")).value_or(""));
  EXPECT_TRUE(reg.has_value()) << subnet;
  return reg.value_or(proto::SubnetRegistry{});
}

// The host of a running brain holds rows of a and b; a is pruned from the
// files while the host keeps writing: after its next upkeep neither the
// files nor its memory hold a, its rows or its label.
TEST(SnapshotPrune, RemovedNodesStayGoneAcrossTheHostsNextWrites) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "registry";
  const std::string a = node('a'), b = node('b');
  TrustView trust;
  trust.subnets = {"lab", "ops"};
  for (const auto& s : trust.subnets)
    for (const auto& n : {a, b}) trust.roster.upsert_member(s, n, "", "", std::nullopt, "", 1);
  RegistryHost host(RegistryHost::Setup{.node_id = node('0'),
                                        .registry_dir = dir,
                                        .epoch_file = tmp.path() / "epoch",
                                        .now_ms = [] { return std::uint64_t{1'000'000}; },
                                        .emit = [](std::string_view) {}});
  host.merge_updates(a, {upd("lab", "alpha", a), upd("lab", "shared", a), upd("ops", "gamma", a)}, trust);
  host.merge_updates(b, {upd("lab", "shared", b)}, trust);
  host.merge_labels(a, {{"lab", a, "lab-a", 1}}, trust);

  EXPECT_EQ(forget_nodes_in_snapshots(dir, {a}), 4u) << "three rows and one label";
  EXPECT_FALSE(file_of(dir, "lab").by_id.contains("alpha"));
  EXPECT_EQ(file_of(dir, "lab").by_id.at("shared").size(), 1u);
  EXPECT_FALSE(file_of(dir, "lab").node_labels.contains(a));
  EXPECT_TRUE(file_of(dir, "ops").by_id.empty());
  EXPECT_EQ(forget_nodes_in_snapshots(dir, {a}), 0u) << "nothing left to remove";

  // The host writes from memory before its upkeep ran: a is back for now.
  host.merge_updates(b, {upd("lab", "beta", b)}, trust);
  EXPECT_TRUE(file_of(dir, "lab").by_id.contains("alpha"));
  EXPECT_EQ(host.repair_evict(), 3u);
  host.merge_updates(b, {upd("lab", "delta", b)}, trust);
  const auto lab = file_of(dir, "lab");
  EXPECT_FALSE(lab.by_id.contains("alpha"));
  EXPECT_FALSE(lab.node_labels.contains(a));
  EXPECT_TRUE(lab.by_id.contains("delta"));
  EXPECT_TRUE(file_of(dir, "ops").by_id.empty());
}

TEST(SnapshotPrune, NoFolderNoWork) {
  testing::TempDir tmp;
  EXPECT_EQ(forget_nodes_in_snapshots(tmp.path() / "missing", {node('a')}), 0u);
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

}  // namespace
}  // namespace kyt::daemon
