/*
 * Checks which old node ids a join retires, by running the search and the retirement on a registry
 * folder in a temporary directory. Each test writes a snapshot for subnet "lab", calls
 * retire_superseded_nodes with a fixed clock and a captured emit, then looks at what was left in
 * the roster, the emitted lines and the files. That state lives in the fixture and carries over
 * from one call to the next within a test until the test resets it.
 */
#include "kyt-delivery/join_retirement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kyt-delivery/registry_host.h"
#include "kyt-json/json_codec.h"
#include "kyt-store/read_text_file.h"
#include "test-support/node_ids.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;
using proto::Instance;

using kyt::testing::node;

// Label and machine id are optional so that a row can lack one, which must not count as a match.
Instance row(const std::string& n, std::optional<std::string> label, std::optional<std::string> mid) {
  Instance i;
  i.node = n;
  i.epoch = 1;
  i.node_label = std::move(label);
  i.machine_id = std::move(mid);
  return i;
}

class JoinRetirementTest : public ::testing::Test {
 protected:
  JoinRetirementTest() {
    fs::create_directories(dir());
    context.registry_dir = dir();
    // Larger than any heard_ago used below, so the unsigned subtraction cannot wrap: 10'000'000 -
    // 300'001 = 9'699'999.
    context.now_ms = 10'000'000;
    context.emit = [this](std::string_view l) { lines.emplace_back(l); };
  }
  fs::path dir() const { return tmp.path() / "registry"; }
  void write_snapshot(const proto::SubnetRegistry& reg) {
    // A failed ASSERT here leaves only this helper; the calling test runs on.
    ASSERT_TRUE(write_json_atomic(dir() / "lab.json", proto::subnet_registry_text(reg)));
  }
  proto::SubnetRegistry snapshot() const {
    return proto::parse_subnet_registry(store::read_text_file(dir() / "lab.json").value_or("")).value_or(
        proto::SubnetRegistry{});
  }
  std::vector<std::string> repair_list() const {
    // A missing file counts as an empty list, while one that does not parse yields an entry no
    // test expects, so the two cannot be confused.
    return json::from_str<std::vector<std::string>>(store::read_text_file(repair_evict_path(dir())).value_or("[]"))
        .value_or(std::vector<std::string>{"unparsable"});
  }

  kyt::testing::TempDir tmp;
  RetireContext context;
  std::vector<std::string> lines;
  store::RosterStore roster;
  // Must stay declared before joiner, which copies it: members are initialised in declaration
  // order.
  const std::string mid = std::string(64, '7');
  const JoinerIdentity joiner{"lab", mid};
  const std::string a = node('a'), b = node('b'), c = node('c'), d = node('d'), k = node('1');
};

TEST_F(JoinRetirementTest, RetiresTheOldIdOfTheSameMachine) {
  proto::SubnetRegistry reg;
  // Only the rows of a match on both fields. Those of c differ in label or have none, d has
  // another machine id, and b is the joining node itself.
  reg.by_id["alpha"] = {row(a, "lab", mid), row(c, "other", mid)};
  reg.by_id["beta"] = {row(a, "lab", mid)};
  reg.by_id["gamma"] = {row(b, "lab", mid), row(d, "lab", std::string(64, '8')), row(c, std::nullopt, mid)};
  reg.node_labels[a] = {"lab", 1};
  write_snapshot(reg);
  // An earlier entry shows that the list is merged, not overwritten.
  ASSERT_TRUE(write_json_atomic(repair_evict_path(dir()), json::to_string_pretty(std::vector{k})));

  // a has rows under alpha and beta but is reported once.
  EXPECT_EQ(find_superseded_nodes(reg, joiner, b), std::vector{a});
  const auto retired = retire_superseded_nodes(roster, "lab", b, joiner, context);
  EXPECT_EQ(retired, (std::vector{SupersededNode{"lab", mid, a, b}}));
  EXPECT_EQ(roster.tombstones, (std::vector{store::Tombstone{a, "lab", "10000000"}}));
  EXPECT_EQ(lines, std::vector<std::string>{
                       "MACHINE_REKEYED:lab machine 'lab' (id 77777777\u2026): last seen as aaaaaaaa\u2026, now "
                       "presents bbbbbbbb\u2026 (roster tombstoned \u2014 awareness only, not a block)"});
  const auto after = snapshot();
  // The only row of beta belonged to a, so the endpoint's key goes too.
  EXPECT_FALSE(after.by_id.contains("beta"));
  ASSERT_EQ(after.by_id.at("alpha").size(), 1u);
  EXPECT_EQ(after.by_id.at("alpha")[0].node, c);
  EXPECT_EQ(after.by_id.at("gamma").size(), 3u);
  EXPECT_TRUE(after.node_labels.contains(a)) << "labels stay";
  EXPECT_EQ(repair_list(), (std::vector{k, a})) << "sorted union with the earlier list";

  // A second join of the same machine finds nothing more and writes nothing.
  lines.clear();
  // With the list gone, the file can exist afterwards only if the second call wrote it.
  ASSERT_TRUE(fs::remove(repair_evict_path(dir())));
  EXPECT_TRUE(retire_superseded_nodes(roster, "lab", b, joiner, context).empty());
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(fs::exists(repair_evict_path(dir())));
  EXPECT_EQ(roster.tombstones.size(), 1u);
}

// Another home of this node's machine joining: this node (never heard, it
// does not hear itself) and ids heard recently keep their rows.
TEST_F(JoinRetirementTest, ThisNodeAndAnIdHeardWithinTheEvictionTimeAreLeftAlone) {
  struct Case {
    std::uint64_t heard_ago;
    bool own;
    bool retired;
  };
  // The limit is inclusive: an id heard exactly 300'000 ms ago is kept, one heard 300'001 ms ago
  // is retired. The last case is old enough to retire, so only own_node spares it.
  for (const Case& cs : {Case{300'000, false, false}, Case{0, false, false}, Case{300'001, false, true},
                         Case{300'001, true, false}}) {
    // d has no row in this snapshot, so as own_node it exempts nothing.
    context.own_node = cs.own ? a : d;
    roster = {};
    lines.clear();
    fs::remove(repair_evict_path(dir()));
    proto::SubnetRegistry reg;
    reg.by_id["alpha"] = {row(a, "lab", mid)};
    write_snapshot(reg);
    ASSERT_TRUE(write_json_atomic(heard_meta_path(dir()),
                                  json::to_string_pretty(proto::LastHeard{{a, context.now_ms - cs.heard_ago}})));
    EXPECT_EQ(retire_superseded_nodes(roster, "lab", b, joiner, context).size(), cs.retired ? 1u : 0u)
        << cs.heard_ago << (cs.own ? " own" : "");
    EXPECT_EQ(roster.tombstones.size(), cs.retired ? 1u : 0u);
    EXPECT_EQ(lines.size(), cs.retired ? 1u : 0u) << "left alone silently";
    EXPECT_EQ(snapshot().by_id.contains("alpha"), !cs.retired);
    EXPECT_EQ(fs::exists(repair_evict_path(dir())), cs.retired);
  }
}

TEST_F(JoinRetirementTest, NoReadableSnapshotOrAnUnfitSubnetNameRetiresNothing) {
  proto::SubnetRegistry reg;
  // This row would be retired under the name "lab", so the empty results below come from the
  // subnet name or the broken file.
  reg.by_id["alpha"] = {row(a, "lab", mid)};
  write_snapshot(reg);
  for (const char* subnet : {"missing", "../lab", "lab/x", ""})
    EXPECT_TRUE(retire_superseded_nodes(roster, subnet, b, joiner, context).empty()) << subnet;
  ASSERT_TRUE(write_json_atomic(dir() / "broken.json", "{\"by_id\": ["));
  EXPECT_TRUE(retire_superseded_nodes(roster, "broken", b, joiner, context).empty());
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(roster.tombstones.empty());
  EXPECT_FALSE(fs::exists(repair_evict_path(dir())));
}

}  // namespace
}  // namespace kyt::daemon
