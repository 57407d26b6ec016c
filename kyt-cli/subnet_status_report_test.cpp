/*
 * Tests the path from status inputs to printed text. walk_nodes lists each subnet's nodes and
 * settles what it can from heard times and snapshots, leaving the rest as probe targets;
 * settle_nodes folds the answers into rows, which node_tables renders. Answers carry no node
 * names, so their order must follow the targets. Time comes in as plain millisecond values, except
 * in the prober's test, which really sleeps.
 */
#include "kyt-cli/subnet_status_report.h"
#include "test-support/node_ids.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace kyt::cli {
namespace {

using namespace std::chrono_literals;

using kyt::testing::node;

proto::Instance row(const std::string& n, proto::InstanceStatus s) {
  proto::Instance i;
  i.node = n;
  i.status = s;
  return i;
}

TEST(SubnetStatusReport, FreshnessWindowIsThreePeriodsInclusive) {
  // The window is 3 x 1000 = 3000 ms, so at 100,000 a node heard at 97,000 is still fresh. The
  // node of self_id is in neither the roster nor heard, yet takes row 0 of each subnet as online;
  // a, b and c follow.
  StatusInputs in;
  in.subnets = {"lab", "ops"};
  in.self_id = node('0');
  in.pump_period_ms = 1000;
  in.now_ms = 100'000;
  for (const char* s : {"lab", "ops"})
    for (char c : {'a', 'b', 'c'}) in.roster.upsert_member(s, node(c), "", "", std::nullopt, "", 0);
  // The tombstone touches ops alone: c stays an unsettled member of lab, while ops still lists it
  // through the snapshot row set below.
  in.roster.add_tombstone("ops", node('c'), "1");
  in.heard[node('a')] = 100'000 - 3000;  // exactly the window: fresh
  in.heard[node('b')] = 100'000 - 3001;  // one ms older: probed
  in.snapshots["ops"].by_id["e"] = {row(node('c'), proto::InstanceStatus::Offline)};

  NodeWalk walk = walk_nodes(in, std::nullopt);
  ASSERT_EQ(walk.subnets.size(), 2u);
  EXPECT_EQ(walk.reach[0], (std::vector<NodeReach>{NodeReach::Online, NodeReach::Online, NodeReach::Unsettled,
                                                   NodeReach::Unsettled}));
  // ops: c is tombstoned but listed from the snapshot, all Offline.
  EXPECT_EQ(walk.reach[1], (std::vector<NodeReach>{NodeReach::Online, NodeReach::Online, NodeReach::Unsettled,
                                                   NodeReach::Offline}));
  // The targets are b and c of lab, then b of ops, so the two answers below leave the last without
  // one; c of ops needs no probe.
  ASSERT_EQ(walk.targets.size(), 3u);
  EXPECT_EQ(walk.targets[2].subnet, "ops");
  // Answers are taken in row order across subnets.
  const auto rows = settle_nodes(walk, {true, false});
  EXPECT_TRUE(rows[0].nodes[2].online);
  EXPECT_FALSE(rows[0].nodes[3].online);
  EXPECT_FALSE(rows[1].nodes[2].online) << "a missing answer is no";
  EXPECT_EQ(rows[1].node_count, 4u);
}

// A node's first count is of its endpoints that are up, as the endpoint
// listing shows them ONLINE: one whose attach ended rests dormant and is up
// all the same; an unbound, suspended or offline one is not.
TEST(SubnetStatusReport, ANodeCountsItsOnlineEndpointsWhateverTheirRestState) {
  StatusInputs in;
  in.subnets = {"lab"};
  in.self_id = node('0');
  auto unbound = row(node('a'), proto::InstanceStatus::Dormant);
  unbound.bound = false;
  in.snapshots["lab"].by_id["active"] = {row(node('a'), proto::InstanceStatus::Active)};
  in.snapshots["lab"].by_id["detached"] = {row(node('a'), proto::InstanceStatus::Dormant)};
  in.snapshots["lab"].by_id["unbound"] = {unbound};
  in.snapshots["lab"].by_id["suspended"] = {row(node('a'), proto::InstanceStatus::Suspended)};
  in.snapshots["lab"].by_id["gone"] = {row(node('a'), proto::InstanceStatus::Offline)};
  in.snapshots["lab"].by_id["rested"] = {row(node('b'), proto::InstanceStatus::Dormant)};
  // An age of zero keeps both nodes out of the probe targets, so the empty answer list below does
  // not turn them offline.
  in.heard[node('a')] = in.heard[node('b')] = in.now_ms;
  const auto rows = settle_nodes(walk_nodes(in, std::nullopt), {});
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].nodes.size(), 3u);
  // Up are "active" and "detached". The total adds "unbound" and "suspended" but leaves "gone"
  // out, giving 2 of 4.
  EXPECT_EQ(rows[0].nodes[1].active, 2u);
  EXPECT_EQ(rows[0].nodes[1].total, 4u);
  EXPECT_EQ(rows[0].nodes[2].active, 1u) << "a node whose only endpoint rests dormant";
  // The ellipsis counts as one column though it takes three bytes in UTF-8; padding by byte length
  // would shift the columns.
  EXPECT_EQ(node_tables(rows), "SUBNET lab\n  NODE       STATUS   ENDPOINTS\n  " + node('0').substr(0, 8) +
                                   "\u2026  online   [0/0]\n  " + node('a').substr(0, 8) + "\u2026  online   [2/4]\n  " +
                                   node('b').substr(0, 8) + "\u2026  online   [1/1]\n");
  // This machine's row says so.
  EXPECT_EQ(node_tables(rows, in.self_id), "SUBNET lab\n  NODE              STATUS   ENDPOINTS\n  " +
                                               node('0').substr(0, 8) + "\u2026 (here)  online   [0/0]\n  " +
                                               node('a').substr(0, 8) + "\u2026         online   [2/4]\n  " +
                                               node('b').substr(0, 8) + "\u2026         online   [1/1]\n");
}

// A node that does not answer has nothing up, whatever its last rows said;
// the subnet's count is of its endpoints listed (not offline) somewhere.
TEST(SubnetStatusReport, ADownNodeHasNothingUpAndOfflineEndpointsAreNotCounted) {
  StatusInputs in;
  in.subnets = {"lab"};
  in.self_id = node('0');
  in.roster.upsert_member("lab", node('a'), "", "", std::nullopt, "", 0);
  in.snapshots["lab"].by_id["up"] = {row(node('a'), proto::InstanceStatus::Active)};
  in.snapshots["lab"].by_id["gone"] = {row(node('a'), proto::InstanceStatus::Offline)};
  // One endpoint may have rows on several nodes. This one counts as up for self, and its Offline
  // row adds nothing to a, whose total of 1 comes from "up".
  in.snapshots["lab"].by_id["moved"] = {row(node('a'), proto::InstanceStatus::Offline),
                                        row(node('0'), proto::InstanceStatus::Dormant)};
  const auto rows = settle_nodes(walk_nodes(in, std::nullopt), {false});
  EXPECT_EQ(node_tables(rows), "SUBNET lab\n  NODE       STATUS   ENDPOINTS\n  " + node('0').substr(0, 8) +
                                   "\u2026  online   [1/1]\n  " + node('a').substr(0, 8) + "\u2026  offline  [0/1]\n");
  // The summary takes no probe answers: "up" and "moved" each have a row that is not Offline,
  // "gone" has none, so 2.
  EXPECT_EQ(summary_table(summary_rows(in, std::nullopt)), "SUBNET  NODES  ENDPOINTS\nlab     2      2\n");
}

TEST(SubnetStatusReport, StallWarningPastThreePeriodsButNotBeforeThePumpCouldTick) {
  const auto stalled = [](std::string_view secs) {
    return std::optional<std::string>(fmt::format("warning: peer pump STALLED ({}s since last tick) \u2014 subnet "
                                                  "advertising/connecting is not running; restart the daemon",
                                                  secs));
  };
  EXPECT_FALSE(pump_stall_warning(std::nullopt, 100'000, 30'000));
  // The age is 90,000 ms, exactly three periods, which still passes; one millisecond more warns,
  // and 90,001 ms prints as 90 whole seconds.
  EXPECT_FALSE(pump_stall_warning(10'000, 100'000, 30'000));
  EXPECT_EQ(pump_stall_warning(9'999, 100'000, 30'000), stalled("90"));
  // The heartbeat is recorded every 5 s and a turn may wait 12 s for dials:
  // with a short period three periods are no measure of a stall.
  EXPECT_FALSE(pump_stall_warning(97'000, 100'000, 500));
  // The age is 51,000 ms, equal to 3 x (5 + 12) s, and is the last one without a warning at this
  // period.
  EXPECT_FALSE(pump_stall_warning(49'000, 100'000, 500));
  EXPECT_EQ(pump_stall_warning(48'999, 100'000, 500), stalled("51"));
  EXPECT_FALSE(pump_stall_warning(200'000, 100'000, 1000)) << "a tick in the future is now";
}

TEST(SubnetStatusReport, NoGossipLineAndNoSubnetTexts) {
  EXPECT_EQ(node_tables({SubnetSummaryRow{"lab", 0, 0, {}}}),
            "SUBNET lab\n  (no gossip yet \u2014 pair another machine, or wait one pump cadence)\n");
  StatusNotes notes;
  notes.no_subnets = true;
  // The stall text has no line break and gets one, while the firewall text brings its own and is
  // not given a second.
  notes.stall = "warning: stalled";
  notes.firewall = "warning: fw\n  add it\n";
  EXPECT_EQ(assemble_status_text("", notes),
            "No subnets registered \u2014 this node is standalone.\nLocal messaging works on this node; a subnet "
            "links your machines into one fabric.\nwarning: stalled\nwarning: fw\n  add it\n");
}

TEST(SubnetStatusReport, ControlCharactersOfPeerLabelsAreNotPrinted) {
  // The label holds ESC [2J, which clears the screen on common terminals. Just the ESC byte is
  // checked, not what replaces it.
  const std::string text = node_tables({SubnetSummaryRow{"lab", 1, 0, {NodeRow{node('a'), "ev\x1b[2Jil", 0, 0, true}}}});
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST(SubnetStatusReport, ProbesRunInBatchesOfSixteenWithinTheCeiling) {
  std::vector<ProbeTarget> targets;
  // Seventeen is one more than a batch, and numbers as names let the probe answer by parity, which
  // shows that answers keep target order.
  for (int i = 0; i < 17; ++i) targets.push_back({std::to_string(i), "lab"});
  std::vector<std::string> lines;
  std::atomic<int> running{0}, peak{0};
  const auto answers = probe_nodes_in_batches(
      targets,
      [&](const ProbeTarget& t) {
        const int now = ++running;
        int seen = peak.load();
        // A failed exchange reloads seen, so the loop ends once peak is at least now, even when
        // probes race.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // The sleep makes probes of one batch overlap; if each ended at once, peak could stay low
        // even with no limit.
        std::this_thread::sleep_for(20ms);
        --running;
        return std::stoi(t.node) % 2 == 0;
      },
      10s, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(answers.size(), 17u);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(answers[i], i % 2 == 0) << i;
  EXPECT_LE(peak.load(), 16);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Checking remote nodes\u2026\n",
                       "Probing 17 nodes in batches of 16 \u2014 wait may be a small multiple of the probe ceiling.\n"}));

  // A probe that hangs answers no once its ceiling passes.
  auto release = std::make_shared<std::atomic<bool>>(false);
  lines.clear();
  // The probe can outlive this call, so it shares ownership of the flag. It would return true, so
  // the expected false can come from the ceiling alone.
  const auto hung = probe_nodes_in_batches(
      {{"x", "lab"}},
      [release](const ProbeTarget&) {
        while (!release->load()) std::this_thread::sleep_for(5ms);
        return true;
      },
      50ms, [&](std::string_view l) { lines.emplace_back(l); });
  release->store(true);
  EXPECT_EQ(hung, std::vector<bool>{false});
  EXPECT_EQ(lines.size(), 1u) << "no batch line for 16 or fewer";
}

}  // namespace
}  // namespace kyt::cli
