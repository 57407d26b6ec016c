#include "kyt-delivery/registry_host.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kyt-json/json_codec.h"
#include "kyt-proto/registry_claim.h"
#include "kyt-platform/file_lock.h"
#include "kyt-store/read_text_file.h"
#include "test-support/node_ids.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;
using proto::Instance;
using proto::InstanceStatus;
using C = MergeCode;

using kyt::testing::node;

Instance row(const std::string& n, InstanceStatus status, std::uint64_t epoch) {
  Instance i;
  i.node = n;
  i.status = status;
  i.epoch = epoch;
  return i;
}

wire::RegistryUpdate upd(const std::string& subnet, const std::string& id, Instance i) {
  return {subnet, id, std::move(i)};
}

class RegistryHostTest : public ::testing::Test {
 protected:
  RegistryHostTest() {
    trust.subnets = {"lab", "ops"};
    for (const std::string& s : trust.subnets)
      for (char c : {'a', 'b'}) trust.roster.upsert_member(s, node(c), "", "", std::nullopt, "", 1);
    host = make_host();
  }

  std::unique_ptr<RegistryHost> make_host(
      std::function<std::optional<std::vector<std::string>>()> held_subnets = {},
      std::function<store::RosterStore()> roster = {}) {
    return std::make_unique<RegistryHost>(RegistryHost::Setup{
        .node_id = self,
        .registry_dir = dir(),
        .epoch_file = tmp.path() / "epoch",
        .node_label = "me",
        .machine_id = "m",
        .now_ms = [this] { return now; },
        .emit = [this](std::string_view l) { lines.emplace_back(l); },
        .held_subnets = std::move(held_subnets),
        .roster = std::move(roster)});
  }

  fs::path dir() const { return tmp.path() / "registry"; }
  proto::SubnetRegistry file_of(const std::string& subnet) const {
    auto text = store::read_text_file(dir() / (subnet + ".json"));
    EXPECT_TRUE(text.has_value()) << subnet;
    auto reg = proto::parse_subnet_registry(text.value_or(""));
    EXPECT_TRUE(reg.has_value());
    return reg.value_or(proto::SubnetRegistry{});
  }

  kyt::testing::TempDir tmp;
  std::uint64_t now = 1'000'000;
  std::vector<std::string> lines;
  std::string self = node('0');
  TrustView trust;
  std::unique_ptr<RegistryHost> host;
};

TEST_F(RegistryHostTest, GreaterEpochWinsInEitherArrivalOrder) {
  struct Case {
    std::uint64_t first, second;
    C second_code;
  };
  for (const Case& c : {Case{7, 5, C::Stale}, Case{5, 7, C::Updated}}) {
    host = make_host();
    const std::string a = node('a');
    EXPECT_EQ(host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Active, c.first))}, trust).codes,
              std::vector{C::Inserted});
    EXPECT_EQ(host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Active, c.second))}, trust).codes,
              std::vector{c.second_code});
    EXPECT_EQ(host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Active, 7))}, trust).codes,
              std::vector{C::Stale});
    ASSERT_EQ(host->instances_of("alpha").size(), 1u);
    EXPECT_EQ(host->instances_of("alpha")[0].epoch, 7u);
    EXPECT_EQ(file_of("lab").by_id.at("alpha").at(0).epoch, 7u);
  }
  // Another node's row for the same id is appended beside it.
  const std::string b = node('b');
  EXPECT_EQ(host->merge_updates(b, {upd("lab", "alpha", row(b, InstanceStatus::Active, 1))}, trust).codes,
            std::vector{C::Inserted});
  EXPECT_EQ(file_of("lab").by_id.at("alpha").size(), 2u);
  auto heard = proto::parse_last_heard(store::read_text_file(heard_meta_path(dir())).value_or(""));
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(*heard, (proto::LastHeard{{node('a'), now}, {b, now}}));
}

// An id this node and a peer both took while apart (a partition healed):
// the lower node id keeps it on both, so only one is listed; this node, when
// it is the one to yield, says so once, and its next rounds are refused as
// any claim of an id another node holds, without saying it again.
TEST_F(RegistryHostTest, AnIdTwoNodesTookWhileApartHasOneHolderAndTheOneThatYieldsSaysSo) {
  const std::string a = node('a');
  for (bool yields : {true, false}) {
    SCOPED_TRACE(yields ? "this node yields" : "the peer yields");
    tmp = kyt::testing::TempDir();
    lines.clear();
    self = node(yields ? 'f' : '0');
    host = make_host();
    LocalAdvert advert;
    advert.subnets = {{"lab", false}};
    advert.rows = {{"dup", row(self, InstanceStatus::Active, 0)}};
    ASSERT_EQ(host->advertise_local(advert).size(), 2u);  // the row and the label
    host->merge_updates(a, {upd("lab", "dup", row(a, InstanceStatus::Active, 4))}, trust);
    std::vector<std::string> holders;
    const proto::SubnetRegistry lab = file_of("lab");
    for (const Instance& r : lab.by_id.at("dup"))
      if (proto::row_holds_id(r)) holders.push_back(r.node);
    EXPECT_EQ(holders, std::vector<std::string>{yields ? a : self});
    const std::string line = "REGISTRY_COLLISION:lab:endpoint id 'dup' already exists in this subnet on node(s): " + a;
    EXPECT_EQ(lines, yields ? std::vector<std::string>{line} : std::vector<std::string>{});
    lines.clear();
    for (int round = 0; round < 3; ++round) EXPECT_EQ(host->advertise_local(advert).size(), yields ? 1u : 2u);
    EXPECT_EQ(lines, std::vector<std::string>{});
  }
  // Both rows already stored (a start from files that hold both): this
  // node's round settles it too, and sends nothing of the id it yields.
  tmp = kyt::testing::TempDir();
  lines.clear();
  self = node('f');
  proto::SubnetRegistry both;
  both.by_id["dup"] = {row(a, InstanceStatus::Active, 4), row(self, InstanceStatus::Active, 1)};
  fs::create_directories(dir());
  ASSERT_TRUE(write_json_atomic(dir() / "lab.json", proto::subnet_registry_text(both)));
  host = make_host();
  host->load_files();
  LocalAdvert advert;
  advert.subnets = {{"lab", false}};
  advert.rows = {{"dup", row(self, InstanceStatus::Active, 0)}};
  EXPECT_EQ(host->advertise_local(advert).size(), 1u);  // the label alone
  EXPECT_EQ(lines, std::vector<std::string>{
                       "REGISTRY_COLLISION:lab:endpoint id 'dup' already exists in this subnet on node(s): " + a});
}

// Three nodes took one id while apart; the lowest holds it, and once it
// stops the id goes to the lower of the two that yielded, on either of them
// and whichever of them is heard first; the collision is told when it
// starts, when its holder changes and when it ends.
TEST_F(RegistryHostTest, WhenTheHolderOfAnIdThreeTookStopsTheLowerOfTheOthersKeepsIt) {
  const std::string low = node('a'), high = node('f');
  trust.roster.upsert_member("lab", high, "", "", std::nullopt, "", 1);
  struct Case {
    char self;         // this node, between low and high or above both
    bool fresh_first;  // the other yielder's fresh row comes before the holder's stop
  };
  for (const Case& c : {Case{'b', false}, Case{'b', true}, Case{'g', false}, Case{'g', true}}) {
    SCOPED_TRACE(fmt::format("this node {} , fresh row first {}", c.self, c.fresh_first));
    tmp = kyt::testing::TempDir();
    lines.clear();
    self = node(c.self);
    const std::string other = c.self == 'b' ? high : node('b');
    const std::string middle = std::min(self, other);
    host = make_host();
    LocalAdvert advert;
    advert.subnets = {{"lab", false}};
    advert.rows = {{"dup", row(self, InstanceStatus::Active, 0)}};
    host->advertise_local(advert);
    host->merge_updates(other, {upd("lab", "dup", row(other, InstanceStatus::Active, 4))}, trust);
    host->merge_updates(low, {upd("lab", "dup", row(low, InstanceStatus::Active, 4))}, trust);
    const auto holders = [&] {
      std::vector<std::string> out;
      const proto::SubnetRegistry lab = file_of("lab");
      for (const Instance& r : lab.by_id.at("dup"))
        if (proto::row_holds_id(r)) out.push_back(r.node);
      return out;
    };
    ASSERT_EQ(holders(), std::vector<std::string>{low});
    const std::string collided = "REGISTRY_COLLISION:lab:endpoint id 'dup' already exists in this subnet on node(s): ";
    const std::string to_low = collided + low;
    EXPECT_EQ(std::ranges::count(lines, to_low), 1);
    lines.clear();
    for (int round = 0; round < 3; ++round) host->advertise_local(advert);
    EXPECT_EQ(lines, std::vector<std::string>{});
    // The holder stops it; the other one that yielded may be heard again
    // before this node hears of the stop.
    if (c.fresh_first && other == middle)
      host->merge_updates(other, {upd("lab", "dup", row(other, InstanceStatus::Active, 9))}, trust);
    host->merge_updates(low, {upd("lab", "dup", row(low, InstanceStatus::Offline, 5))}, trust);
    if (c.fresh_first && other != middle)
      host->merge_updates(other, {upd("lab", "dup", row(other, InstanceStatus::Active, 9))}, trust);
    host->advertise_local(advert);
    if (self != middle)
      host->merge_updates(other, {upd("lab", "dup", row(other, InstanceStatus::Active, 10))}, trust);
    host->advertise_local(advert);
    EXPECT_EQ(holders(), std::vector<std::string>{middle});
    if (self == middle) {
      EXPECT_EQ(lines, std::vector<std::string>{"REGISTRY_COLLISION_ENDED:lab:endpoint id 'dup' is held by this node now"});
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{collided + middle});
    }
    // This node's copy goes down: a collision still told ends.
    lines.clear();
    advert.rows = {{"dup", row(self, InstanceStatus::Offline, 0)}};
    host->advertise_local(advert);
    host->advertise_local(advert);
    EXPECT_EQ(lines, self == middle ? std::vector<std::string>{}
                                    : std::vector<std::string>{
                                          "REGISTRY_COLLISION_ENDED:lab:endpoint id 'dup' is no longer up on this node"});
  }
}

TEST_F(RegistryHostTest, RecordsTheSenderMayNotSpeakForChangeNothing) {
  const std::string a = node('a'), b = node('b'), stranger = node('c');
  trust.roster.add_tombstone("ops", b, "1");
  struct Case {
    const char* what;
    std::string sender;
    wire::RegistryUpdate record;
    C code;
  };
  const std::vector<Case> cases = {
      {"subnet not ours", a, upd("elsewhere", "alpha", row(a, InstanceStatus::Active, 1)), C::UnknownSubnet},
      {"sender not a member", stranger, upd("lab", "alpha", row(stranger, InstanceStatus::Active, 1)), C::Refused},
      {"sender tombstoned", b, upd("ops", "alpha", row(b, InstanceStatus::Active, 1)), C::Refused},
      {"row of another node", a, upd("lab", "alpha", row(b, InstanceStatus::Active, 1)), C::Refused},
      {"row about this node", a, upd("lab", "alpha", row(self, InstanceStatus::Active, ~0ull)), C::Refused},
      {"invalid endpoint id", a, upd("lab", "../x", row(a, InstanceStatus::Active, 1)), C::Refused},
      {"empty endpoint id", a, upd("lab", "", row(a, InstanceStatus::Active, 1)), C::Refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host->merge_updates(c.sender, {c.record}, trust).codes, std::vector{c.code}) << c.what;
    EXPECT_FALSE(host->subnet_snapshot(c.record.subnet)) << c.what;
  }
  trust.roster.upsert_member("lab", self, "", "", std::nullopt, "", 1);
  EXPECT_EQ(host->merge_updates(self, {upd("lab", "alpha", row(self, InstanceStatus::Active, 1))}, trust).codes,
            std::vector{C::Refused});
  using L = wire::NodeLabelUpdate;
  EXPECT_EQ(host->merge_labels(a, {L{"lab", b, "x", 1}, L{"lab", self, "x", 1}, L{"nope", a, "x", 1}}, trust),
            (std::vector{C::Refused, C::Refused, C::UnknownSubnet}));
  EXPECT_TRUE(host->instances_of("alpha").empty());
  EXPECT_FALSE(fs::exists(dir())) << "no file is written for refused records, heard.meta included";
  EXPECT_TRUE(lines.empty());

  EXPECT_EQ(host->merge_labels(a, {L{"lab", a, "lab-a", 3}, L{"lab", a, "old", 2}}, trust),
            (std::vector{C::Inserted, C::Stale}));
  EXPECT_EQ(file_of("lab").node_labels.at(a), (proto::NodeLabel{"lab-a", 3}));
}

TEST_F(RegistryHostTest, RowsBeyondTheCapOfOneSenderAreRefused) {
  const std::string a = node('a'), b = node('b');
  std::vector<wire::RegistryUpdate> batch;
  for (std::size_t i = 0; i < kMaxRowsPerNode; ++i)
    batch.push_back(upd("lab", "e" + std::to_string(i), row(a, InstanceStatus::Active, 1)));
  auto codes = host->merge_updates(a, batch, trust).codes;
  EXPECT_EQ(std::ranges::count(codes, C::Inserted), static_cast<long>(kMaxRowsPerNode));
  EXPECT_EQ(host->merge_updates(a, {upd("lab", "more", row(a, InstanceStatus::Active, 1)),
                                    upd("lab", "e0", row(a, InstanceStatus::Dormant, 2)),
                                    upd("ops", "more", row(a, InstanceStatus::Active, 1))},
                                trust)
                .codes,
            (std::vector{C::Refused, C::Updated, C::Inserted}));
  EXPECT_EQ(host->merge_updates(b, {upd("lab", "more", row(b, InstanceStatus::Active, 1))}, trust).codes,
            std::vector{C::Inserted});
}

TEST_F(RegistryHostTest, ShiftListNamesAnEndpointOnceWhenARowTurnsActive) {
  const std::string a = node('a');
  host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Dormant, 1))}, trust);
  const std::vector batch = {upd("lab", "alpha", row(a, InstanceStatus::Active, 2)),
                             upd("lab", "alpha", row(a, InstanceStatus::Offline, 3)),
                             upd("lab", "alpha", row(a, InstanceStatus::Active, 4)),
                             upd("lab", "beta", row(a, InstanceStatus::Active, 1))};
  auto first = host->merge_updates(a, batch, trust);
  EXPECT_EQ(first.codes, (std::vector{C::Updated, C::Updated, C::Updated, C::Inserted}));
  EXPECT_EQ(first.shifts, std::vector<std::string>{"alpha"});
  auto again = host->merge_updates(a, {batch[2]}, trust);
  EXPECT_EQ(again.codes, std::vector{C::Stale});
  EXPECT_TRUE(again.shifts.empty());
}

TEST_F(RegistryHostTest, SilentNodesAreEvictedOnlyAfterTheEvictionTime) {
  const std::string a = node('a'), b = node('b');
  host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Active, 1))}, trust);
  host->merge_labels(a, {{"lab", a, "lab-a", 1}}, trust);
  const std::uint64_t heard_a = now;
  now += 100'000;
  host->merge_updates(b, {upd("lab", "alpha", row(b, InstanceStatus::Active, 1))}, trust);
  EXPECT_EQ(host->evict_silent_nodes(300'000, heard_a + 300'000), 0u);
  EXPECT_EQ(host->evict_silent_nodes(300'000, heard_a + 300'001), 1u);
  EXPECT_EQ(lines, std::vector<std::string>{"REGISTRY_EVICT:lab: 1 row(s) from silent node(s)"});
  const auto file = file_of("lab");
  ASSERT_EQ(file.by_id.at("alpha").size(), 1u);
  EXPECT_EQ(file.by_id.at("alpha")[0].node, b);
  EXPECT_TRUE(file.node_labels.contains(a)) << "eviction never removes labels";
}

// The pump's upkeep evicts silent nodes on its own thread while feeds merge:
// a row just stored is its sender's word of now, never a silent node's.
TEST_F(RegistryHostTest, RowsStoredWhileSilentNodesAreEvictedStay) {
  std::vector<std::string> senders;
  for (int i = 1; i <= 300; ++i) {
    senders.push_back(fmt::format("{:064x}", i));
    trust.roster.upsert_member("lab", senders.back(), "", "", std::nullopt, "", 1);
  }
  std::atomic<bool> merging = true;
  std::size_t evicted = 0;
  std::thread upkeep([&] {
    while (merging) evicted += host->evict_silent_nodes(300'000, now);
  });
  for (const std::string& s : senders)
    host->merge_updates(s, {upd("lab", "e" + s.substr(60), row(s, InstanceStatus::Active, 1))}, trust);
  merging = false;
  upkeep.join();
  EXPECT_EQ(evicted, 0u);
  std::size_t rows = 0;
  for (const auto& [id, held] : file_of("lab").by_id) rows += held.size();
  EXPECT_EQ(rows, senders.size());
}

TEST_F(RegistryHostTest, ANewHostStartsFromTheFilesTheLastOneWrote) {
  const std::string a = node('a'), b = node('b');
  host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Active, 4))}, trust);
  host->merge_labels(a, {{"lab", a, "lab-a", 2}}, trust);
  host->merge_updates(b, {upd("ops", "beta", row(b, InstanceStatus::Dormant, 1))}, trust);
  const std::uint64_t heard = now;

  // The next brain run: a fresh host over the same folder.
  now += 1'000;
  host = make_host();
  host->load_files();
  EXPECT_EQ(host->instances_of("alpha"), std::vector<Instance>{row(a, InstanceStatus::Active, 4)});
  EXPECT_EQ(host->instances_of("beta"), std::vector<Instance>{row(b, InstanceStatus::Dormant, 1)});
  // Heard times came along: nobody is silent yet.
  EXPECT_EQ(host->evict_silent_nodes(300'000, heard + 300'000), 0u);
  // A row that is not newer than the stored one stays out; a new one joins
  // the loaded rows in the file.
  EXPECT_EQ(host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Offline, 4))}, trust).codes,
            std::vector<C>{C::Stale});
  host->merge_updates(a, {upd("lab", "gamma", row(a, InstanceStatus::Active, 5))}, trust);
  const auto lab = file_of("lab");
  EXPECT_EQ(lab.by_id.size(), 2u);
  EXPECT_EQ(lab.node_labels.at(a).label, "lab-a");
  EXPECT_EQ(file_of("ops").by_id.at("beta").size(), 1u);

  // Rows of a node heard.meta does not name get the window from the load.
  fs::remove(heard_meta_path(dir()));
  host = make_host();
  host->load_files();
  EXPECT_EQ(host->evict_silent_nodes(300'000, now + 300'000), 0u);
  EXPECT_EQ(host->evict_silent_nodes(300'000, now + 300'001), 3u);
}

TEST_F(RegistryHostTest, OfflineRowsAgeOutAndTheirTimerRestartsAfterActive) {
  const std::string a = node('a');
  auto push = [&](InstanceStatus s, std::uint64_t epoch) {
    host->merge_updates(a, {upd("lab", "alpha", row(a, s, epoch))}, trust);
  };
  push(InstanceStatus::Offline, 1);
  const std::uint64_t t0 = 5'000'000;
  EXPECT_EQ(host->evict_aged_offline(300'000, t0), 0u);
  EXPECT_EQ(host->evict_aged_offline(300'000, t0 + 300'000), 0u);
  push(InstanceStatus::Active, 2);
  EXPECT_EQ(host->evict_aged_offline(300'000, t0 + 301'000), 0u);
  push(InstanceStatus::Offline, 3);
  const std::uint64_t t1 = t0 + 400'000;
  EXPECT_EQ(host->evict_aged_offline(300'000, t1), 0u);
  EXPECT_EQ(host->evict_aged_offline(300'000, t1 + 300'000), 0u);
  EXPECT_EQ(host->evict_aged_offline(300'000, t1 + 300'001), 1u);
  EXPECT_EQ(lines, std::vector<std::string>{"REGISTRY_EVICT_OFFLINE:lab: 1 aged-offline row(s)"});
  EXPECT_TRUE(file_of("lab").by_id.empty());
}

TEST_F(RegistryHostTest, AStoppedNodesRowsGoOfflineUntilItsNextRow) {
  const std::string a = node('a'), b = node('b');
  host->merge_updates(a,
                      {upd("lab", "alpha", row(a, InstanceStatus::Active, 4)),
                       upd("ops", "beta", row(a, InstanceStatus::Dormant, 5)),
                       upd("lab", "gamma", row(a, InstanceStatus::Offline, 6))},
                      trust);
  host->merge_updates(b, {upd("lab", "alpha", row(b, InstanceStatus::Active, 1))}, trust);

  EXPECT_EQ(host->mark_node_stopped(a), 2u);
  EXPECT_EQ(host->mark_node_stopped(a), 0u);
  const proto::SubnetRegistry lab = file_of("lab");
  // (b took alpha too and yielded it to a, the lower node id.)
  EXPECT_EQ(lab.by_id.at("alpha"), (std::vector{row(a, InstanceStatus::Offline, 4), row(b, InstanceStatus::Offline, 1)}));
  EXPECT_EQ(file_of("ops").by_id.at("beta"), std::vector{row(a, InstanceStatus::Offline, 5)});
  // The node is noted stopped where it has rows, and they stay there
  // however long it is away: neither silent nor aged out.
  EXPECT_EQ(lab.stopped_nodes, std::set<std::string>{a});
  EXPECT_EQ(file_of("ops").stopped_nodes, std::set<std::string>{a});
  EXPECT_EQ(host->evict_aged_offline(300'000, now + 300'001), 0u);
  // (b's row goes: b is silent, not stopped.)
  EXPECT_EQ(host->evict_silent_nodes(300'000, now + 300'001), 1u);
  EXPECT_TRUE(file_of("ops").by_id.contains("beta"));
  // The node's next row, after it started again, replaces the mark; where
  // it is heard again it is no longer stopped, and a row left marked there
  // ages as any Offline row does.
  host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Active, 9))}, trust);
  EXPECT_EQ(file_of("lab").by_id.at("alpha").at(0), row(a, InstanceStatus::Active, 9));
  EXPECT_TRUE(file_of("lab").stopped_nodes.empty());
  host->merge_labels(a, {wire::NodeLabelUpdate{"ops", a, "ay", 10}}, trust);
  EXPECT_TRUE(file_of("ops").stopped_nodes.empty());
  EXPECT_EQ(host->evict_aged_offline(300'000, now + 300'001), 0u);
  EXPECT_EQ(host->evict_aged_offline(300'000, now + 600'002), 2u);  // ops beta, lab gamma
  EXPECT_FALSE(file_of("ops").by_id.contains("beta"));

  // A node with no rows, heard by its label alone, is heard no more; a
  // node with rows still is (its rows are not evicted as silent).
  const auto heard = [&] {
    return proto::parse_last_heard(store::read_text_file(heard_meta_path(dir())).value_or("")).value_or(proto::LastHeard{});
  };
  host->merge_labels(b, {wire::NodeLabelUpdate{"lab", b, "bee", 3}}, trust);
  host->merge_updates(b, {upd("lab", "alpha", row(b, InstanceStatus::Offline, 2))}, trust);
  EXPECT_EQ(host->mark_node_stopped(b), 0u);
  EXPECT_TRUE(heard().contains(b));
  const std::string c = node('c');
  trust.roster.upsert_member("lab", c, "", "", std::nullopt, "", 1);
  host->merge_labels(c, {wire::NodeLabelUpdate{"lab", c, "sea", 3}}, trust);
  ASSERT_TRUE(heard().contains(c));
  EXPECT_EQ(host->mark_node_stopped(c), 0u);
  EXPECT_FALSE(heard().contains(c));
}

// Records a node sent just before its stop may be taken in after the stop
// notice (another thread serves them): they are news of the node as it was,
// so it stays stopped with its rows Offline and listed, not heard anew;
// what it sends on a connection made after the stop brings it back.
TEST_F(RegistryHostTest, WhatANodeSentBeforeItsStopLeavesItStopped) {
  const std::string a = node('a');
  constexpr std::uint64_t kOld = 3, kNew = 7;
  struct Late {
    std::string what;
    std::vector<wire::RegistryUpdate> rows;
    std::vector<wire::NodeLabelUpdate> labels;
    // The row it leaves stored: subnet, endpoint id, epoch.
    std::string subnet, id;
    std::uint64_t epoch;
  };
  const std::vector<Late> cases = {
      {"a newer row", {upd("lab", "alpha", row(a, InstanceStatus::Active, 8))}, {}, "lab", "alpha", 8},
      {"the same row again", {upd("lab", "alpha", row(a, InstanceStatus::Active, 4))}, {}, "lab", "alpha", 4},
      {"a row in a subnet it had none", {upd("ops", "beta", row(a, InstanceStatus::Active, 9))}, {}, "ops", "beta", 9},
      {"its label", {}, {wire::NodeLabelUpdate{"lab", a, "ay", 10}}, "lab", "alpha", 4},
  };
  for (const Late& late : cases) {
    SCOPED_TRACE(late.what);
    host = make_host();
    now = 1'000'000;
    host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Active, 4))}, trust, kOld);
    host->mark_node_stopped(a, kOld);
    now += 5'000;
    if (!late.rows.empty()) {
      const UpdateMergeResult merged = host->merge_updates(a, late.rows, trust, kOld);
      EXPECT_TRUE(merged.shifts.empty());
    }
    if (!late.labels.empty()) host->merge_labels(a, late.labels, trust, kOld);
    // Every row of the node reads Offline and stays listed under it.
    for (const std::string subnet : {"lab", "ops"}) {
      if (!host->subnet_snapshot(subnet)) continue;
      const proto::SubnetRegistry file = file_of(subnet);
      for (const auto& [id, rows] : file.by_id) {
        for (const Instance& r : rows) {
          EXPECT_EQ(r.status, InstanceStatus::Offline) << subnet << " " << id;
          EXPECT_TRUE(proto::row_is_listed(file, r)) << subnet << " " << id;
        }
      }
    }
    EXPECT_EQ(file_of(late.subnet).by_id.at(late.id), std::vector{row(a, InstanceStatus::Offline, late.epoch)});
    const auto heard = proto::parse_last_heard(store::read_text_file(heard_meta_path(dir())).value_or(""));
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(heard->at(a), 1'000'000u);

    // The node runs again: its rows on a new connection are taken as they
    // are.
    const UpdateMergeResult back =
        host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Active, 20))}, trust, kNew);
    EXPECT_EQ(back.shifts, std::vector<std::string>{"alpha"});
    EXPECT_EQ(file_of("lab").by_id.at("alpha").at(0), row(a, InstanceStatus::Active, 20));
    EXPECT_TRUE(file_of("lab").stopped_nodes.empty());
  }
}

// A stop notice is taken in by another thread than the records: one told
// after the node already spoke on a newer connection that is still open is
// of its earlier run and changes nothing; once that connection ended (or
// ends with the stop too), the stop counts.
TEST_F(RegistryHostTest, AStopToldAfterTheNodeRanAgainLeavesItUp) {
  const std::string a = node('a');
  struct Case {
    std::string what;
    std::function<void()> between;  // after the rows on connections 3 and 7
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"the newer connection open", [] {}, false},
      {"the newer connection ended", [&] { host->connection_ended(a, 7); }, true},
      {"the newer connection stopped too", [&] { host->mark_node_stopped(a, 7); }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    host = make_host();
    host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Active, 4))}, trust, 3);
    host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Active, 9))}, trust, 7);
    k.between();
    host->mark_node_stopped(a, 3);
    const proto::SubnetRegistry lab = file_of("lab");
    EXPECT_EQ(lab.by_id.at("alpha"),
              std::vector{row(a, k.stopped ? InstanceStatus::Offline : InstanceStatus::Active, 9)});
    EXPECT_EQ(lab.stopped_nodes.contains(a), k.stopped);
    // What still comes on the old connection is older than the new run.
    host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Active, 5))}, trust, 3);
    EXPECT_EQ(file_of("lab"), lab);
  }
}

TEST_F(RegistryHostTest, RepairEvictDropsListedNodesEverywhereAndConsumesTheList) {
  const std::string a = node('a'), b = node('b');
  host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Active, 1)),
                          upd("ops", "beta", row(a, InstanceStatus::Active, 1))},
                      trust);
  host->merge_updates(b, {upd("lab", "alpha", row(b, InstanceStatus::Active, 1))}, trust);
  host->merge_labels(a, {{"lab", a, "lab-a", 1}}, trust);
  EXPECT_EQ(host->repair_evict(), 0u) << "no list";
  ASSERT_TRUE(write_json_atomic(repair_evict_path(dir()), json::to_string_pretty(std::vector{a, node('f')})));
  EXPECT_EQ(host->repair_evict(), 2u);
  EXPECT_EQ(lines, (std::vector<std::string>{"REPAIR_EVICT:lab: 1 superseded row(s)",
                                             "REPAIR_EVICT:ops: 1 superseded row(s)"}));
  EXPECT_FALSE(fs::exists(repair_evict_path(dir())));
  EXPECT_TRUE(file_of("ops").by_id.empty());
  EXPECT_EQ(file_of("lab").by_id.at("alpha").size(), 1u);
  EXPECT_FALSE(file_of("lab").node_labels.contains(a)) << "a dropped node's label goes too";
  auto heard = proto::parse_last_heard(store::read_text_file(heard_meta_path(dir())).value_or(""));
  EXPECT_EQ(heard.value_or(proto::LastHeard{}), (proto::LastHeard{{b, now}}));

  ASSERT_TRUE(write_json_atomic(repair_evict_path(dir()), "not json"));
  EXPECT_EQ(host->repair_evict(), 0u);
  EXPECT_FALSE(fs::exists(repair_evict_path(dir()))) << "a broken list is not retried";
}

// After this node leaves a subnet (subnet.json no longer holds it) the host
// forgets the subnet's rows and never writes its snapshot again; while
// subnet.json cannot be read nothing is forgotten.
TEST_F(RegistryHostTest, ASubnetThisNodeLeftIsNeverWrittenAgain) {
  std::optional<std::vector<std::string>> held = std::vector<std::string>{"lab", "ops"};
  host = make_host([&] { return held; });
  const std::string a = node('a'), b = node('b');
  host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Active, 1))}, trust);
  host->merge_updates(b, {upd("ops", "beta", row(b, InstanceStatus::Active, 1))}, trust);
  ASSERT_TRUE(fs::exists(dir() / "ops.json"));

  // `subnet leave ops`: subnet.json first, then the snapshot goes.
  held = std::vector<std::string>{"lab"};
  fs::remove(dir() / "ops.json");
  trust.subnets = {"lab"};
  host->merge_updates(a, {upd("lab", "gamma", row(a, InstanceStatus::Active, 2))}, trust);
  host->write_registry_heard();
  EXPECT_FALSE(fs::exists(dir() / "ops.json"));
  EXPECT_TRUE(host->instances_of("beta").empty());
  EXPECT_EQ(file_of("lab").by_id.size(), 2u);

  held = std::nullopt;
  host->merge_updates(a, {upd("lab", "delta", row(a, InstanceStatus::Active, 3))}, trust);
  EXPECT_EQ(file_of("lab").by_id.size(), 3u);
}

// A tombstone that arrives after a node's rows (by the membership exchange,
// which does not pass through the host) takes the rows and label of that
// node out of that subnet at the next write, whatever caused the write.
TEST_F(RegistryHostTest, ANodeRemovedFromASubnetKeepsNoRowsThere) {
  host = make_host({}, [&] { return trust.roster; });
  const std::string a = node('a'), b = node('b');
  host->merge_updates(b, {upd("lab", "beta", row(b, InstanceStatus::Active, 1)),
                          upd("ops", "beta", row(b, InstanceStatus::Active, 1))}, trust);
  host->merge_labels(b, {wire::NodeLabelUpdate{"lab", b, "box-b", 1}}, trust);
  host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Active, 1))}, trust);
  ASSERT_EQ(file_of("lab").by_id.size(), 2u);

  trust.roster.add_tombstone("lab", b, "5");
  host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Active, 2))}, trust);
  const proto::SubnetRegistry lab = file_of("lab");
  EXPECT_FALSE(lab.by_id.contains("beta"));
  EXPECT_FALSE(lab.node_labels.contains(b));
  EXPECT_TRUE(lab.by_id.contains("alpha"));
  EXPECT_TRUE(file_of("ops").by_id.contains("beta")) << "removed from lab only";
  EXPECT_EQ(host->instances_of("beta").size(), 1u) << "forgotten in memory too";

  // Its own word does not bring it back.
  host->merge_updates(b, {upd("lab", "beta", row(b, InstanceStatus::Active, 9))}, trust);
  EXPECT_FALSE(file_of("lab").by_id.contains("beta"));
}

// Every merge writes the snapshots and heard.meta, so a write that failed
// earlier is made by the next merge, even one whose records were all refused.
TEST_F(RegistryHostTest, AFailedWriteIsMadeByTheNextMerge) {
  const std::string a = node('a'), stranger = node('c');
  { std::ofstream(dir()) << "in the way"; }  // the folder cannot be made
  EXPECT_EQ(host->merge_updates(a, {upd("lab", "alpha", row(a, InstanceStatus::Active, 1))}, trust).codes,
            std::vector{C::Inserted});
  fs::remove(dir());
  EXPECT_EQ(host->merge_updates(stranger, {upd("lab", "beta", row(stranger, InstanceStatus::Active, 1))}, trust).codes,
            std::vector{C::Refused});
  EXPECT_EQ(file_of("lab").by_id.at("alpha").at(0).epoch, 1u);
  EXPECT_TRUE(fs::exists(heard_meta_path(dir())));
}

TEST_F(RegistryHostTest, AHostWithoutSubnetsWritesNothing) {
  host->write_registry_heard();
  EXPECT_FALSE(fs::exists(dir()));
}

// A second process rewriting the snapshot (as the join responder does)
// while this one writes it 200 times: every read sees a whole file and no
// temporary file is left behind.
TEST_F(RegistryHostTest, ConcurrentWritersNeverLeaveATornFile) {
  const std::string a = node('a');
  std::vector<wire::RegistryUpdate> batch;
  for (int i = 0; i < 500; ++i) batch.push_back(upd("lab", "e" + std::to_string(i), row(a, InstanceStatus::Active, 1)));
  host->merge_updates(a, batch, trust);
  const pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    proto::SubnetRegistry other;
    for (int i = 0; i < 900; ++i) other.by_id["x" + std::to_string(i)].push_back(row(node('b'), InstanceStatus::Dormant, 9));
    const std::string text = proto::subnet_registry_text(other);
    for (int i = 0; i < 200; ++i) {
      auto lock = platform::FileLock::acquire(registry_lock_path(dir()));
      if (!lock || !write_json_atomic(dir() / "lab.json", text)) ::_exit(1);
    }
    ::_exit(0);
  }
  int torn = 0;
  for (std::uint64_t e = 2; e < 202; ++e) {
    host->merge_updates(a, {upd("lab", "e0", row(a, InstanceStatus::Active, e))}, trust);
    auto text = store::read_text_file(dir() / "lab.json");
    if (!text || !proto::parse_subnet_registry(*text)) ++torn;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(torn, 0);
  for (const auto& entry : fs::directory_iterator(dir()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace kyt::daemon
