// The picker's data from a temporary data home: local perches, registry
// snapshots of several subnets, the local override, adapters and labels.
#include "kyt/picker/data.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-json/json_codec.h"
#include "kyt-proto/node_key.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/recent_projects.h"
#include "kyt-store/session_log.h"
#include "test-support/kyt_env.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using proto::InstanceStatus;

const std::string kPickNodeA(64, 'a');
const std::string kPickNodeB(64, 'b');

class PickerData : public kyt::testing::KytTest {
 protected:
  void SetUp() override { scope_.emplace(kyt.overrides()); }
  std::optional<kyt::testing::ScopedEnv> scope_;

  void subnets(const std::vector<std::string>& names) {
    store::SubnetStore s;
    for (const auto& n : names) ASSERT_TRUE(s.create(n));
    ASSERT_TRUE(s.save());
  }
  void snapshot(const std::string& subnet, const proto::SubnetRegistry& registry) {
    fs::create_directories(store::registry_snapshot_dir());
    std::ofstream(store::registry_snapshot_dir() / (subnet + ".json")) << json::to_string_pretty(registry);
  }
  static proto::Instance instance(const std::string& node, InstanceStatus status = InstanceStatus::Active) {
    proto::Instance i;
    i.node = node;
    i.status = status;
    return i;
  }
  void perch(const std::string& id, const std::string& state, const std::optional<std::string>& adapter) {
    const fs::path dir = store::perch_dir(id);
    fs::create_directories(dir);
    store::InfoJson info = store::InfoJson::new_record(id, "0", 0, "", state);
    info.adapter = adapter;
    ASSERT_TRUE(store::write_info_json(dir, info));
  }
};

TEST_F(PickerData, RegistryEntriesMergeAcrossSubnets) {
  subnets({"one", "two"});
  proto::SubnetRegistry one, two;
  one.by_id["ep"] = {instance(kPickNodeA, InstanceStatus::Suspended)};
  one.by_id["dorm"] = {instance(kPickNodeB, InstanceStatus::Dormant)};
  one.by_id["wk"] = {instance(kPickNodeA)};
  one.by_id["wk"][0].endpoint_type = "worker";
  one.node_labels[kPickNodeA] = proto::NodeLabel{"alpha", 1};
  two.by_id["ep"] = {instance(kPickNodeA)};
  two.by_id["ep"][0].harness_only = true;
  two.by_id["ep"][0].bound = false;
  two.by_id["ep"][0].controller_node = kPickNodeB;
  two.by_id["ep"][0].resources = "line\x1b[31m one\nline two";
  two.by_id["dorm"] = {instance(kPickNodeB)};
  two.by_id["dorm"][0].adapter = "later";
  two.node_labels[kPickNodeA] = proto::NodeLabel{"renamed", 2};
  two.node_labels[kPickNodeB] = proto::NodeLabel{"bravo", 1};
  snapshot("one", one);
  snapshot("two", two);

  const auto entries = load_picker_endpoints();
  ASSERT_EQ(entries.size(), 2u);
  const PickerEntry& dorm = entries[0];  // first met in subnet "one", in id order
  EXPECT_EQ(dorm.id, "dorm");
  EXPECT_EQ(dorm.subnets, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(dorm.adapter, "");  // the Dormant row is kept: equal rank
  EXPECT_EQ(dorm.group, "bbbbbbbb\u2026");
  const PickerEntry& ep = entries[1];
  EXPECT_EQ(ep.rest, EntryRest::Awake);  // Active in "two" outranks Suspended in "one"
  EXPECT_EQ(ep.group, "alpha (aaaaaaaa\u2026)");  // the first row's group is kept
  EXPECT_EQ(ep.subnets, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(ep.state, "live_agent");
  EXPECT_EQ(ep.controllable, false);
  EXPECT_TRUE(ep.unbound);
  EXPECT_EQ(ep.controller, "bravo (bbbbbbbb\u2026)");
  EXPECT_EQ(ep.description, "line[31m one\nline two");  // controls of another node removed
  EXPECT_FALSE(ep.is_local);
  EXPECT_EQ(load_node_labels(), (NodeLabels{{kPickNodeA, "alpha"}, {kPickNodeB, "bravo"}}));
}

// A row its node advertises Suspended and not bound is a program that is
// not running there: the picker shows it offline, as that node does; one
// resting suspended with its program up stays suspended.
TEST_F(PickerData, AStoppedRemoteEndpointIsOfflineAndARestingOneSuspended) {
  subnets({"one"});
  proto::SubnetRegistry one;
  one.by_id["halt"] = {instance(kPickNodeA, InstanceStatus::Suspended)};
  one.by_id["halt"][0].bound = false;
  one.by_id["rest"] = {instance(kPickNodeA, InstanceStatus::Suspended)};
  snapshot("one", one);
  const auto entries = load_picker_endpoints();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "halt");
  EXPECT_EQ(entries[0].rest, EntryRest::Offline);
  EXPECT_FALSE(entries[0].unbound);
  EXPECT_EQ(entries[1].id, "rest");
  EXPECT_EQ(entries[1].rest, EntryRest::Suspended);
}

// Another node's row that says it hosts no session has nothing to attach
// to; one that does not say (an earlier build's) keeps today's offer.
TEST_F(PickerData, AnotherNodesRowSaysWhetherItHasASessionToAttachTo) {
  subnets({"one"});
  struct Case {
    const char* id;
    InstanceStatus status;
    std::optional<bool> hosted;
    bool nothing;
  };
  const Case cases[] = {{"a-listener", InstanceStatus::Active, false, true},
                        {"b-hosted", InstanceStatus::Active, true, false},
                        {"c-unsaid", InstanceStatus::Active, std::nullopt, false},
                        {"d-resting", InstanceStatus::Suspended, false, false}};
  proto::SubnetRegistry one;
  for (const Case& c : cases) {
    one.by_id[c.id] = {instance(kPickNodeA, c.status)};
    one.by_id[c.id][0].hosted_session = c.hosted;
  }
  snapshot("one", one);
  const auto entries = load_picker_endpoints();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].id, cases[i].id);
    EXPECT_EQ(entries[i].no_hosted_session, cases[i].nothing) << cases[i].id;
  }
}

TEST_F(PickerData, LocalEntriesAndTheLocalOverride) {
  subnets({"one"});
  perch("live", "live_agent", "claude:fast");
  perch("idle", "live_agent", std::nullopt);
  perch("w", "worker", "x");
  perch("p", "psyche", "x");
  ASSERT_TRUE(store::set_info_status(store::perch_dir("live"), "unbound"));
  store::SessionEntry e;
  e.ts = "t";
  e.session_id = "s1";
  ASSERT_TRUE(store::append_session_entry(store::perch_dir("idle"), e));
  ASSERT_TRUE(store::append_session_entry(store::perch_dir("live"), e));
  const std::string own = proto::key_to_hex(store::load_node_key()->verifying_key().bytes());
  proto::SubnetRegistry one;
  one.by_id["idle"] = {instance(kPickNodeA), instance(own)};
  snapshot("one", one);

  const auto entries = load_picker_endpoints();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].id, "idle");
  EXPECT_EQ(entries[0].adapter, "(unknown adapter)");
  EXPECT_EQ(entries[0].rest, EntryRest::Offline);
  EXPECT_EQ(entries[0].sessions.size(), 1u);
  EXPECT_EQ(entries[0].group, "local");
  EXPECT_EQ(entries[0].node_display, "LOCAL");
  EXPECT_EQ(entries[1].id, "live");
  EXPECT_EQ(entries[1].adapter, "claude:fast");
  EXPECT_EQ(entries[1].rest, EntryRest::Awake);  // unbound counts as awake
  EXPECT_TRUE(entries[1].sessions.empty());
  // Another machine's entry of the same id is that machine's: the local
  // perch does not shape it.
  EXPECT_EQ(entries[2].id, "idle");
  EXPECT_EQ(entries[2].node_id, kPickNodeA);
  EXPECT_EQ(entries[2].rest, EntryRest::Awake);
  EXPECT_EQ(entries[2].state, "");
  // This machine's own registry entry of a local id takes the local rest,
  // state and flag.
  EXPECT_EQ(entries[3].id, "idle");
  EXPECT_EQ(entries[3].node_id, own);
  EXPECT_FALSE(entries[3].is_local);
  EXPECT_EQ(entries[3].rest, EntryRest::Offline);
  EXPECT_EQ(entries[3].state, "live_agent");
}

TEST_F(PickerData, AdaptersSubnetsAndNodeDisplay) {
  EXPECT_TRUE(load_picker_endpoints().empty());
  EXPECT_TRUE(home_subnet_choices("k").empty());
  subnets({"ops", "lab", "dev"});
  store::record_recent_home(std::string("k"), "dev");
  store::record_recent_home(std::nullopt, "lab");
  EXPECT_EQ(home_subnet_choices("k"), (std::vector<std::string>{"dev", "lab", "ops"}));
  EXPECT_EQ(home_subnet_choices("other"), (std::vector<std::string>{"lab", "dev", "ops"}));  // node-wide order
  EXPECT_EQ(flatten_adapter_choices({{"a", {"p1", "p2"}, {"p2"}}, {"b", {}, {}}}),
            (std::vector<AdapterChoice>{{"a", std::nullopt, false},
                                        {"a", "p1", true},
                                        {"a", "p2", true},
                                        {"a", "p2", true},
                                        {"b", std::nullopt, false}}));
  EXPECT_EQ(own_node_display({}), "local");  // no node key yet
}

}  // namespace
}  // namespace kyt::cli
