/*
 * Checks the shared host accessor, the feed merge, the upkeep pass and the default shift against
 * real files under a temporary root. Most tests build their own host from the fixture, with a
 * clock they move by hand and a list that collects printed lines, so timing and output are exact.
 * The accessor test uses the process-wide host instead and has to clear it before and after.
 */
#include "kyt-brain/brain_registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_record.h"
#include "kyt-store/read_text_file.h"
#include "test-support/kyt_env.h"
#include "test-support/node_ids.h"

namespace kyt::brain {
namespace {

namespace fs = std::filesystem;
using daemon::RegistryHost;
using proto::Instance;
using proto::InstanceStatus;

using kyt::testing::node;

Instance row(char n, InstanceStatus status, std::uint64_t epoch) {
  Instance i;
  i.node = node(n);
  i.status = status;
  i.epoch = epoch;
  return i;
}

// Hosts made here call back into the fixture for the time and for output, so a host must not
// outlive the test that made it.
class BrainRegistryTest : public kyt::testing::KytTest {
 protected:
  BrainRegistryTest() {
    trust.subnets = {"lab"};
    // Nodes a, b and c are members of "lab", the one subnet trusted here. Records naming another
    // subnet are therefore refused.
    for (char c : {'a', 'b', 'c'}) trust.roster.upsert_member("lab", node(c), "", "", std::nullopt, "", 1);
  }

  RegistryHost make_host() {
    return RegistryHost(RegistryHost::Setup{.node_id = node('f'),
                                            .registry_dir = dir(),
                                            .epoch_file = kyt.root() / "epoch",
                                            .node_label = "me",
                                            .machine_id = "m",
                                            .now_ms = [this] { return now; },
                                            .emit = [this](std::string_view l) { lines.emplace_back(l); }});
  }
  fs::path dir() const { return kyt.root() / "registry"; }

  daemon::TrustView trust;
  std::uint64_t now = 1'000'000;
  std::vector<std::string> lines;
};

// The host is the process's own: each run of this test starts without one
// (as a brain run does) and lets go of the one it made, whatever test ran
// before it in this process.
TEST_F(BrainRegistryTest, OneHostPerRunSharedThroughTheAccessor) {
  forget_registry_host();
  struct Forget {
    ~Forget() { forget_registry_host(); }
  } forget_at_end;
  auto env = kyt.enter();
  EXPECT_EQ(registry_host(), nullptr);
  auto first = open_registry_host(node('1'));
  // A different id is passed on purpose: the existing host comes back and keeps node 1 as its id.
  auto again = open_registry_host(node('2'));
  EXPECT_EQ(first, again);
  EXPECT_EQ(registry_host(), first);
  EXPECT_EQ(first->node_id(), node('1'));
  EXPECT_EQ(first->registry_dir(), store::identity_dir() / "registry");
}

TEST_F(BrainRegistryTest, FeedBatchMergesLabelsAndRowsAndShiftsOnce) {
  RegistryHost host = make_host();
  // Both endpoints start at rest with epoch 1. The batch below brings them to Active at epoch 2,
  // and that change is what puts them on the shift list.
  host.merge_updates(node('a'), {{"lab", "alpha", row('a', InstanceStatus::Dormant, 1)}}, trust);
  host.merge_updates(node('a'), {{"lab", "beta", row('a', InstanceStatus::Suspended, 1)}}, trust);

  const std::vector<wire::RegistryFeedRecord> batch = {
      {wire::RegistryUpdate{"lab", "alpha", row('a', InstanceStatus::Active, 2)}},
      {wire::NodeLabelUpdate{"lab", node('a'), "boxa", 3}},
      {wire::RegistryUpdate{"lab", "beta", row('a', InstanceStatus::Active, 2)}},
      {wire::NodeLabelUpdate{"lab", node('b'), "forged", 9}},        // not the sender's label
      {wire::RegistryUpdate{"ops", "gamma", row('a', InstanceStatus::Active, 1)}},  // not our subnet
      {wire::RegistryUpdate{"lab", "alpha", row('a', InstanceStatus::Active, 2)}},  // stale repeat
  };
  std::vector<std::string> shifted;
  auto shift = [&](std::string_view id) -> std::expected<void, std::string> {
    // Recorded before the failure is returned, so the list shows attempts, not successes.
    shifted.emplace_back(id);
    if (id == "beta") return std::unexpected(std::string("perch busy"));
    return {};
  };
  const std::size_t count = merge_registry_feed_batch(host, {node('a')}, batch, trust, shift,
                                                      [&](std::string_view l) { lines.emplace_back(l); });
  // 2 labels and 4 rows make 6. The forged label, the foreign subnet and the stale repeat count
  // too, although they change nothing.
  EXPECT_EQ(count, batch.size());
  // Two rows of the batch name alpha, but the second repeats epoch 2 and so causes no second
  // shift.
  EXPECT_EQ(shifted, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"REST_SHIFT_FAIL:beta:perch busy"}));
  auto lab = host.subnet_snapshot("lab");
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->node_labels, (std::map<std::string, proto::NodeLabel>{{node('a'), {"boxa", 3}}}));
  EXPECT_EQ(lab->by_id.at("alpha").at(0).epoch, 2u);
  EXPECT_FALSE(host.subnet_snapshot("ops"));
}

TEST_F(BrainRegistryTest, UpkeepRepairsThenEvictsSilentThenAgedOffline) {
  RegistryHost host = make_host();
  host.merge_updates(node('a'), {{"lab", "alpha", row('a', InstanceStatus::Active, 1)}}, trust);
  host.merge_updates(node('b'), {{"lab", "beta", row('b', InstanceStatus::Active, 1)}}, trust);
  host.merge_updates(node('c'), {{"lab", "gamma", row('c', InstanceStatus::Offline, 1)}}, trust);
  // The repair list is a JSON array of node ids, here just b. The temporary stream closes at the
  // end of the statement, so the text is on disk before upkeep reads it.
  std::ofstream(daemon::repair_evict_path(dir())) << R"([")" << node('b') << R"("])";

  const std::chrono::milliseconds window(300'000);
  auto clock = [this] { return now; };
  // Everyone heard just now: only the repair list removes a row, and the
  // Offline row starts its timer.
  EXPECT_EQ(registry_upkeep(host, window, clock), (UpkeepCounts{1, 0, 0}));
  // The list is gone after the pass, so the next pass does not apply it again.
  EXPECT_FALSE(fs::exists(daemon::repair_evict_path(dir())));

  // c keeps being heard; a falls silent; c's row has been Offline too long.
  now += 300'001;
  // A label merge counts as hearing from c but does not restart its Offline timer. Without it, c's
  // row could go as silent and the two counts would no longer tell the evictions apart.
  host.merge_labels(node('c'), {{"lab", node('c'), "boxc", 1}}, trust);
  EXPECT_EQ(registry_upkeep(host, window, clock), (UpkeepCounts{0, 1, 1}));
  // Read back from the file rather than from the host, which shows that the evictions reached the
  // disk.
  auto text = store::read_text_file(dir() / "lab.json");
  ASSERT_TRUE(text);
  auto snap = proto::parse_subnet_registry(*text);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->by_id.empty());
  // Evicting c's row leaves its label in place.
  EXPECT_EQ(snap->node_labels.size(), 1u);
}

TEST_F(BrainRegistryTest, DefaultShiftMovesOnlyEndpointsHostedHere) {
  auto env = kyt.enter();
  const fs::path perch = store::perch_dir("alpha");
  fs::create_directories(perch);
  // The record has no rest state yet, so finding one afterwards proves that the shift wrote it.
  std::ofstream(perch / "info.json")
      << R"({"id":"alpha","started":"100","pid":0,"session_id":"s","state":"ready_agent","status":"online"})";
  const ShiftEndpoint shift = default_shift_endpoint();
  ASSERT_TRUE(shift("alpha"));
  auto info = store::read_text_file(perch / "info.json");
  ASSERT_TRUE(info);
  EXPECT_NE(info->find(R"("rest_state":"dormant")"), std::string::npos) << *info;

  // Not hosted here, or not a usable id: nothing to move, nothing made.
  EXPECT_TRUE(shift("elsewhere"));
  EXPECT_TRUE(shift("../escape"));
  EXPECT_FALSE(fs::exists(store::perch_dir("elsewhere")));
}

}  // namespace
}  // namespace kyt::brain
