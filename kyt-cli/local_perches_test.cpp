#include "kyt-cli/local_perches.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "test-support/kyt_env.h"

namespace kyt::cli {
namespace {

const std::string kYieldHolder(64, 'b');

proto::Instance yield_row(const std::string& node, proto::InstanceStatus status) {
  proto::Instance row;
  row.node = node;
  row.epoch = 1;
  row.status = status;
  row.bound = true;
  return row;
}

// A perch up here is live here only while this machine holds its id: one
// whose row yielded to another machine's (two took it while apart) lists as
// not live, naming the holder, as every other machine lists it; one whose
// row holds it, or that no other machine holds, is live.
TEST(LocalPerches, APerchWhoseIdYieldedToAnotherMachineIsNotLiveHere) {
  kyt::testing::KytEnv home;
  const kyt::testing::ScopedEnv scope = home.enter();
  store::SubnetStore subnets;
  ASSERT_TRUE(subnets.create("home"));
  std::filesystem::create_directories(store::identity_dir());
  ASSERT_TRUE(subnets.save_to(store::identity_dir() / "subnet.json"));
  ASSERT_TRUE(store::RosterStore::update([](store::RosterStore& r) {
    r.upsert_member("home", kYieldHolder, "beta", "", std::nullopt, "1", 0);
    return true;
  }));
  const std::string own = proto::key_to_hex(store::load_node_key()->verifying_key().bytes());
  store::InfoJson info;
  info.id = "dup";
  info.started = "1";
  info.session_id = "s";
  info.state = "ready_agent";
  info.status = "online";
  std::filesystem::create_directories(store::perch_dir("dup"));
  ASSERT_TRUE(store::write_info_json(store::perch_dir("dup"), info));

  using S = proto::InstanceStatus;
  const struct {
    const char* what;
    std::vector<proto::Instance> rows;
    bool live;
  } cases[] = {
      {"yielded to beta", {yield_row(own, S::Offline), yield_row(kYieldHolder, S::Active)}, false},
      {"held here, beta's copy yielded", {yield_row(own, S::Active), yield_row(kYieldHolder, S::Offline)}, true},
      {"no other holder", {yield_row(own, S::Offline), yield_row(kYieldHolder, S::Offline)}, true},
      {"not advertised yet", {}, true},
  };
  std::filesystem::create_directories(store::registry_snapshot_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proto::SubnetRegistry registry;
    if (!c.rows.empty()) registry.by_id["dup"] = c.rows;
    std::ofstream(store::registry_snapshot_dir() / "home.json") << proto::subnet_registry_text(registry);
    const auto perches = list_local_perches();
    ASSERT_TRUE(perches.has_value());
    ASSERT_EQ(perches->size(), 1u);
    const LocalPerch& p = perches->front();
    EXPECT_EQ(p.alive, c.live);
    EXPECT_EQ(p.yielded_to, c.live ? std::vector<std::string>{} : std::vector<std::string>{kYieldHolder});
    EXPECT_FALSE(p.unbound);
  }
}

}  // namespace
}  // namespace kyt::cli
