#include "kyt-identity/target_resolution.h"

#include <gtest/gtest.h>

#include "kyt-identity/registry_snapshot.h"
#include "kyt-json/json_writer.h"
#include "kyt-proto/node_key.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

using proto::Instance;
using proto::InstanceStatus;
using proto::QualifiedId;

// Node ids are 64 hex digits; the first ones tell them apart.
const std::string kOwn = "00aa" + std::string(60, '0');
const std::string kB = "b0b0" + std::string(60, '1');
const std::string kC = "c0c0" + std::string(60, '2');
const std::string kC2 = "c0c1" + std::string(60, '3');

Instance row(const std::string& node, std::uint64_t epoch, InstanceStatus status = InstanceStatus::Active,
             std::optional<std::string> label = std::nullopt, std::optional<std::string> resources = std::nullopt) {
  Instance i;
  i.node = node;
  i.epoch = epoch;
  i.status = status;
  i.node_label = std::move(label);
  i.resources = std::move(resources);
  return i;
}

QualifiedId addr(std::string_view text) {
  auto parsed = QualifiedId::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(QualifiedId{});
}

struct World {
  SnapshotSet snapshots;
  VisibilityStore visibility;
  std::map<std::string, bool> hide_new;

  TargetResolution resolve(std::string_view text) const {
    return resolve_target_instances(snapshots, addr(text), kOwn, visibility, hide_new);
  }
  std::string found_node(std::string_view text) const {
    auto r = resolve(text);
    auto* found = std::get_if<TargetFound>(&r);
    return found ? found->instance.node : "<not found>";
  }
};

TEST(TargetResolution, MergesRowsPerNodeAcrossSubnets) {
  World w;
  // Epoch 7 wins whichever subnet sorts first.
  w.snapshots["alpha"].by_id["ep"] = {row(kB, 4, InstanceStatus::Active, std::nullopt, "old")};
  w.snapshots["beta"].by_id["ep"] = {row(kB, 7, InstanceStatus::Active, std::nullopt, "new")};
  auto r = w.resolve("ep");
  ASSERT_TRUE(std::holds_alternative<TargetFound>(r));
  EXPECT_EQ(std::get<TargetFound>(r).instance.resources, "new");

  w.snapshots["alpha"].by_id["ep"][0].epoch = 9;
  EXPECT_EQ(std::get<TargetFound>(w.resolve("ep")).instance.resources, "old");

  // Equal epochs: the row of the subnet whose name sorts first stays.
  w.snapshots["alpha"].by_id["ep"][0].epoch = 7;
  EXPECT_EQ(std::get<TargetFound>(w.resolve("ep")).instance.resources, "old");

  // Offline rows are never candidates, even when newer.
  w.snapshots["gamma"].by_id["ep"] = {row(kB, 99, InstanceStatus::Offline, std::nullopt, "gone")};
  EXPECT_EQ(std::get<TargetFound>(w.resolve("ep")).instance.resources, "old");
  w.snapshots["gamma"].by_id["only-offline"] = {row(kC, 1, InstanceStatus::Offline)};
  EXPECT_TRUE(std::holds_alternative<TargetNotFound>(w.resolve("only-offline")));
  EXPECT_TRUE(std::holds_alternative<TargetNotFound>(w.resolve("nobody")));
  EXPECT_TRUE(std::holds_alternative<TargetNotFound>(World{}.resolve("ep")));
}

TEST(TargetResolution, OwnNodeWinsAndNodePartsSelect) {
  World w;
  w.snapshots["lab"].by_id["ep"] = {row(kC, 1, InstanceStatus::Dormant, "Desk"), row(kOwn, 1),
                                    row(kB, 3, InstanceStatus::Suspended, "laptop")};
  EXPECT_EQ(w.found_node("ep"), kOwn);
  EXPECT_EQ(w.found_node("ep@b0b0"), kB);
  EXPECT_EQ(w.found_node("ep@B0B0"), kB);          // upper-case prefix of the id
  EXPECT_EQ(w.found_node("ep@LAPTOP"), kB);        // label, ignoring case
  EXPECT_EQ(w.found_node("ep@desk"), kC);
  EXPECT_EQ(w.found_node("ep@lap"), "<not found>");  // a label must match whole
  EXPECT_EQ(w.found_node("ep@ffff"), "<not found>");
  // An empty node part names no node, not every node.
  EXPECT_FALSE(node_text_matches("", row(kB, 3, InstanceStatus::Active, "")));
  EXPECT_FALSE(node_text_matches("", row(kB, 3, InstanceStatus::Active, "laptop")));

  // Without this node's row several nodes are ambiguous, listed in node order.
  w.snapshots["lab"].by_id["ep"].erase(w.snapshots["lab"].by_id["ep"].begin() + 1);
  auto r = w.resolve("ep");
  ASSERT_TRUE(std::holds_alternative<TargetAmbiguous>(r));
  EXPECT_EQ(std::get<TargetAmbiguous>(r), (TargetAmbiguous{std::nullopt, {kB, kC}}));
  EXPECT_EQ(format_candidate_nodes("ep", std::get<TargetAmbiguous>(r), w.snapshots),
            "several nodes hold 'ep' \u2014 pick one: ep@laptop, ep@Desk");

  // A node part matching two nodes keeps candidate order and short ids.
  w.snapshots["lab"].by_id["ep"].push_back(row(kC2, 1));
  auto two = w.resolve("ep@C0C");
  ASSERT_TRUE(std::holds_alternative<TargetAmbiguous>(two));
  EXPECT_EQ(std::get<TargetAmbiguous>(two), (TargetAmbiguous{"C0C", {"c0c02222", "c0c13333"}}));
  EXPECT_EQ(format_candidate_nodes("ep", std::get<TargetAmbiguous>(two), w.snapshots),
            "'@C0C' matches several nodes \u2014 pick one: ep@c0c02222, ep@c0c13333");
}

// This node's row of an id it let go (its program stopped: Suspended and
// unbound) yields to another node that holds the id: the id moved there.
// Held nowhere else, the id stays here, where its messages wait.
TEST(TargetResolution, AnIdLetGoHereGoesWhereAnotherNodeHoldsIt) {
  Instance let_go = row(kOwn, 5, InstanceStatus::Suspended);
  let_go.bound = false;
  Instance held = row(kB, 2);
  held.bound = true;
  Instance stopped_there = row(kC, 2, InstanceStatus::Suspended);
  stopped_there.bound = false;
  struct Case {
    const char* what;
    std::vector<Instance> rows;
    TargetResolution want;
  };
  const std::vector<Case> cases = {
      {"moved to B", {let_go, held}, TargetFound{held}},
      {"stopped everywhere", {let_go, stopped_there}, TargetFound{let_go}},
      {"held here and on B", {row(kOwn, 5), held}, TargetFound{row(kOwn, 5)}},
      {"moved to two nodes", {let_go, held, row(kC, 1)}, TargetAmbiguous{std::nullopt, {kB, kC}}},
      {"moved to B, stopped on C", {let_go, held, stopped_there}, TargetFound{held}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pick_target_instance(c.rows, addr("ep"), kOwn), c.want);
  }
  // A node part still names this node's row.
  EXPECT_EQ(pick_target_instance({let_go, held}, addr("ep@00aa"), kOwn), TargetResolution{TargetFound{let_go}});
}

TEST(TargetResolution, SubnetPrefixLooksAtThatSnapshotOnly) {
  World w;
  w.snapshots["home"].by_id["ep"] = {row(kB, 1)};
  w.snapshots["work"].by_id["ep"] = {row(kC, 1), row(kC, 5)};
  EXPECT_EQ(w.found_node("home:ep"), kB);
  EXPECT_TRUE(std::holds_alternative<TargetNotFound>(w.resolve("elsewhere:ep")));
  // Within one subnet rows are not merged per node.
  EXPECT_EQ(std::get<TargetAmbiguous>(w.resolve("work:ep")).candidates, (std::vector<std::string>{kC, kC}));

  // Hidden in home, visible in work: the bare id resolves through work only.
  w.visibility.overrides["ep"]["home"] = true;
  w.snapshots["work"].by_id["ep"] = {row(kC, 1)};
  EXPECT_EQ(w.found_node("ep"), kC);
  EXPECT_TRUE(std::holds_alternative<TargetNotFound>(w.resolve("home:ep")));
  // The hide-new flag of a subnet hides endpoints without an override.
  w.hide_new["work"] = true;
  EXPECT_TRUE(std::holds_alternative<TargetNotFound>(w.resolve("ep")));
  w.visibility.overrides["ep"]["work"] = false;
  EXPECT_EQ(w.found_node("ep"), kC);
}

// A node part names a node of the address's subnets without a row of the id
// there: by a row of another endpoint, by a label record or by the roster.
TEST(TargetResolution, NodePartNamesNodesWithoutARowOfTheId) {
  World w;
  w.snapshots["home"].by_id["other"] = {row(kB, 1, InstanceStatus::Offline, "box-b")};
  w.snapshots["home"].node_labels[kC] = proto::NodeLabel{"box-c", 1};
  w.snapshots["work"].by_id["ep"] = {row(kC2, 1)};
  w.snapshots["left"].node_labels[kB] = proto::NodeLabel{"old-b", 1};
  w.hide_new = {{"home", false}, {"work", false}};
  RosterStore roster;
  roster.upsert_member("home", kOwn, "me", "", std::nullopt, "1", 0);
  roster.upsert_member("home", kC2, "", "", std::nullopt, "1", 0);
  roster.upsert_member("home", "d0d0" + std::string(60, '4'), "gone", "", std::nullopt, "1", 0);
  roster.add_tombstone("home", "d0d0" + std::string(60, '4'), "1");
  const auto named = [&](std::string_view text) {
    return nodes_named(w.snapshots, roster, addr(text), w.visibility, w.hide_new);
  };
  using Nodes = std::vector<std::string>;
  EXPECT_EQ(named("ep@BOX-B"), Nodes{kB});
  EXPECT_EQ(named("ep@box-c"), Nodes{kC});
  EXPECT_EQ(named("ep@b0b0"), Nodes{kB});
  EXPECT_EQ(named("ep@me"), Nodes{kOwn});
  EXPECT_EQ(named("ep@c0"), (Nodes{kC, kC2})) << "a row in work and a member of home";
  EXPECT_EQ(named("home:ep@c0c1"), Nodes{kC2}) << "by the roster of home";
  EXPECT_EQ(named("work:ep@box-b"), Nodes{}) << "only the subnet named";
  EXPECT_EQ(named("ep@gone"), Nodes{}) << "a tombstoned member";
  EXPECT_EQ(named("ep@old-b"), Nodes{}) << "a subnet this node left";
  EXPECT_EQ(named("ep"), Nodes{});
  w.visibility.overrides["ep"]["home"] = true;
  EXPECT_EQ(named("ep@box-b"), Nodes{}) << "the id is hidden in home";
}

// A node labelled "D" beside a node whose id starts with "d": the label is
// meant, in every way a node name is resolved; two labels alike stay
// ambiguous, and a prefix no label equals still selects by id.
TEST(TargetResolution, AnExactLabelOutranksAnIdPrefixEverywhere) {
  const std::string kD = "d0d0" + std::string(60, '4');
  World w;
  w.snapshots["lab"].by_id["ep2"] = {row(kD, 1), row(kB, 1, InstanceStatus::Active, "D")};
  w.hide_new = {{"lab", false}};
  RosterStore roster;
  roster.upsert_member("lab", kD, "dave-box", "", std::nullopt, "1", 0);
  roster.upsert_member("lab", kB, "D", "", std::nullopt, "1", 0);
  const auto named = [&](std::string_view text) {
    return nodes_named(w.snapshots, roster, addr(text), w.visibility, w.hide_new);
  };
  using Nodes = std::vector<std::string>;
  EXPECT_EQ(w.found_node("ep2@D"), kB);
  EXPECT_EQ(w.found_node("ep2@d"), kB) << "a label is matched ignoring case";
  EXPECT_EQ(w.found_node("ep2@d0"), kD);
  EXPECT_EQ(named("other@D"), Nodes{kB});
  EXPECT_EQ(named("other@d0"), Nodes{kD});
  EXPECT_EQ(match_member_identities(roster.members, "D"), Nodes{kB});
  EXPECT_EQ(match_member_identities(roster.members, "d0"), Nodes{kD});

  // The labelled node is meant also where it lists no row of the id: the
  // node whose id merely starts with the name is not taken instead.
  w.snapshots["lab"].by_id["pb"] = {row(kD, 1)};
  const auto resolve_named = [&](std::string_view text) {
    return resolve_target_instances(w.snapshots, addr(text), kOwn, w.visibility, w.hide_new,
                                    named_node_matches(w.snapshots, roster, addr(text), w.visibility, w.hide_new));
  };
  EXPECT_TRUE(std::holds_alternative<TargetNotFound>(resolve_named("pb@D")));
  EXPECT_TRUE(std::holds_alternative<TargetNotFound>(resolve_named("pb@d")));
  EXPECT_EQ(std::get<TargetFound>(resolve_named("pb@d0")).instance.node, kD);
  EXPECT_EQ(named("pb@d"), Nodes{kB});

  // Two nodes of that label are ambiguous between themselves alone.
  w.snapshots["lab"].by_id["ep2"].push_back(row(kC, 1, InstanceStatus::Active, "d"));
  roster.upsert_member("lab", kC, "d", "", std::nullopt, "1", 0);
  const auto two = w.resolve("ep2@D");
  ASSERT_TRUE(std::holds_alternative<TargetAmbiguous>(two));
  EXPECT_EQ(std::get<TargetAmbiguous>(two).candidates, (Nodes{short_id(kB), short_id(kC)}));
  EXPECT_EQ(named("other@D"), (Nodes{kB, kC}));
  EXPECT_EQ(match_member_identities(roster.members, "D"), (Nodes{kB, kC}));
}

TEST(TargetResolution, DisplayNamesAvoidSharedAndHostileLabels) {
  SnapshotSet s;
  s["a"].by_id["x"] = {row(kB, 1, InstanceStatus::Active, "Box")};
  s["b"].by_id["y"] = {row(kC, 1, InstanceStatus::Active, "box"), row(kOwn, 1, InstanceStatus::Active, "desk\x1b[2J")};
  s["b"].by_id["z"] = {row(kC2, 1)};
  const std::vector<std::string> all{kB, kC, kOwn, kC2};
  EXPECT_EQ(node_display_name(kB, all, s), "b0b01111");
  EXPECT_EQ(node_display_name(kC, all, s), "c0c02222");
  EXPECT_EQ(node_display_name(kOwn, all, s), "desk[2J");
  EXPECT_EQ(node_display_name(kC2, all, s), "c0c13333");  // no label
  EXPECT_EQ(node_display_name(kB, {kB, kOwn}, s), "Box");
  // The first labelled row in subnet, endpoint and row order gives the label.
  s["0first"].by_id["q"] = {row(kB, 1, InstanceStatus::Offline, "Early")};
  EXPECT_EQ(node_label_of(kB, s), "Early");
  EXPECT_EQ(node_label_of("unknown", s), std::nullopt);
}

TEST(RegistrySnapshot, SmallHelpers) {
  EXPECT_EQ(short_id("abc"), "abc");
  EXPECT_EQ(short_id("0123456789"), "01234567");
  EXPECT_EQ(short_id("\u3042\u3044\u3046\u3048\u304a\u304b\u304d\u304f\u3051"),
            "\u3042\u3044\u3046\u3048\u304a\u304b\u304d\u304f");

  EXPECT_EQ(display_node("0123456789abcdef", std::string("desk")), "desk (01234567\u2026)");
  EXPECT_EQ(display_node("0123456789abcdef", std::string("   ")), "01234567\u2026");
  EXPECT_EQ(display_node("0123456789abcdef", std::nullopt), "01234567\u2026");
  EXPECT_EQ(display_node("abc", std::string(" x ")), " x  (abc\u2026)");
  // Labels come from other nodes: control characters are removed.
  EXPECT_EQ(display_node("0123456789", std::string("\x1b]0;pwn\x07me\n")), "]0;pwnme (01234567\u2026)");
  EXPECT_EQ(display_node("0123456789", std::string("\x1b\n")), "01234567\u2026");

  std::vector<SubnetRecord> subnets(3);
  subnets[0].name = "a";
  subnets[0].hide_new_endpoints = true;
  subnets[1].name = "b";
  subnets[2].name = "a";
  EXPECT_EQ(hide_new_flags(subnets), (std::map<std::string, bool>{{"a", false}, {"b", false}}));

  proto::SubnetRegistry reg;
  reg.by_id["ep"] = {row(kB, 1)};
  EXPECT_EQ(instances_for_endpoint(reg, "ep").size(), 1u);
  EXPECT_TRUE(instances_for_endpoint(reg, "other").empty());
}

TEST(RegistrySnapshot, DialAddressPrefersTheRecordedOne) {
  const std::string node = proto::key_to_hex(proto::generate_signing_key().verifying_key().bytes());
  PeerAddrStore peers;
  auto direct = dial_address_for_node(node, peers);
  ASSERT_TRUE(direct);
  EXPECT_EQ(json::to_string(*direct), "{\"id\":\"" + node + "\",\"addrs\":[]}");
  EXPECT_EQ(dial_address_for_node("not-a-node", peers), std::nullopt);

  peers.upsert("not-a-node", json::Value("recorded as given"));
  peers.upsert(node, json::Value(42));
  EXPECT_EQ(json::to_string(*dial_address_for_node("not-a-node", peers)), "\"recorded as given\"");
  EXPECT_EQ(json::to_string(*dial_address_for_node(node, peers)), "42");
}

TEST(RegistrySnapshot, ResolvesThroughTheFilesAndSkipsBadOnes) {
  testing::TempDir dir;
  dir.write("good.json", "{\"by_id\":{\"ep\":[{\"node\":\"" + kB + "\",\"status\":\"Active\",\"epoch\":1}]}}");
  dir.write("broken.json", "{\"by_id\":");
  dir.write("other.json", "{\"by_id\":{\"ep\":[{\"node\":\"" + kC + "\",\"status\":\"Active\",\"epoch\":1}]}} x");
  const SnapshotSet set = proto::load_subnet_registries(dir.path());
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(std::get<TargetFound>(resolve_target_instances(set, addr("ep"), kOwn, {}, {})).instance.node, kB);
  EXPECT_TRUE(std::holds_alternative<TargetNotFound>(
      resolve_target_instances(proto::load_subnet_registries(dir / "missing"), addr("ep"), kOwn, {}, {})));
}

}  // namespace
}  // namespace kyt::store
