/*
 * Checks how addresses resolve once a roster tombstone covers a node whose rows remain in the
 * snapshot file. The fixture stores a subnet and roster in a test environment; a test then writes
 * rows and resolves addresses against the reloaded file. The message test needs no rows, since
 * that text is built from the roster alone.
 */
#include "kyt-remote/remote_target.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/data_home_paths.h"
#include "test-support/kyt_env.h"

namespace kyt::remote {
namespace {

const std::string kRevokedNode(64, 'a');
const std::string kStillMember(64, 'b');

// A node the members removed from subnet "home" while its rows are still in
// the snapshot file (the membership exchange brought the removal before the
// daemon wrote the snapshot again), beside a member that holds "bob" too.
class RemovedNodeRows : public ::testing::Test {
 protected:
  void SetUp() override {
    store::SubnetStore subnets;
    ASSERT_TRUE(subnets.create("home"));
    std::filesystem::create_directories(store::identity_dir());
    ASSERT_TRUE(subnets.save_to(store::identity_dir() / "subnet.json"));
    // The removed node needs both entries: unknown_node_text walks the members, keeps those with a
    // tombstone, and matches the label or id found there.
    ASSERT_TRUE(store::RosterStore::update([](store::RosterStore& r) {
      r.upsert_member("home", kRevokedNode, "alpha", "", std::nullopt, "1", 0);
      r.upsert_member("home", kStillMember, "beta", "", std::nullopt, "1", 0);
      r.add_tombstone("home", kRevokedNode, "2");
      return true;
    }));
    own_ = proto::key_to_hex(store::load_node_key()->verifying_key().bytes());
  }
  void write_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
    proto::SubnetRegistry registry;
    for (const auto& [node, label] : rows) {
      proto::Instance row;
      row.node = node;
      row.epoch = 1;
      row.node_label = label;
      row.bound = true;
      registry.by_id["bob"].push_back(row);
    }
    std::filesystem::create_directories(store::registry_snapshot_dir());
    // Opening the stream truncates the file, so a second call replaces the earlier rows. The
    // temporary stream closes at the end of the statement, before resolve reads the file.
    std::ofstream(store::registry_snapshot_dir() / "home.json") << proto::subnet_registry_text(registry);
  }
  RemoteResolution resolve(std::string_view address) const {
    return resolve_remote_target(proto::load_subnet_registries(store::registry_snapshot_dir()),
                                 *proto::QualifiedId::parse(address), own_);
  }

  kyt::testing::KytEnv home_;
  // Must stay declared after home_, which initialises it; both are constructed before SetUp
  // touches a store.
  kyt::testing::ScopedEnv scope_ = home_.enter();
  std::string own_;
};

TEST_F(RemovedNodeRows, NameNoMachineToReach) {
  write_rows({{kRevokedNode, "alpha"}});
  EXPECT_TRUE(std::holds_alternative<RemoteNotFound>(resolve("bob")));
  // The search that would give RemoteNotFound also runs on the filtered snapshots, so the leftover
  // "alpha" row cannot turn these into it.
  for (const std::string address : {"bob@alpha", "bob@ALPHA", "bob@aaaaaaaa"}) {
    SCOPED_TRACE(address);
    const RemoteResolution r = resolve(address);
    ASSERT_TRUE(std::holds_alternative<RemoteUnknownNode>(r));
  }
  // With a member holding the id too, the plain id is the member's alone.
  write_rows({{kRevokedNode, "alpha"}, {kStillMember, "beta"}});
  const RemoteResolution plain = resolve("bob");
  ASSERT_TRUE(std::holds_alternative<RemoteFound>(plain));
  EXPECT_EQ(std::get<RemoteFound>(plain).node, kStillMember);
}

TEST_F(RemovedNodeRows, AnUnknownNodeThatWasRevokedIsSaidSo) {
  // Starts at the closing quote, so each expectation puts the node part in front as it was typed.
  const std::string revoked =
      "': that machine was revoked from [home] and is no member now, so no command reaches it (`kyt subnet status "
      "--nodes` lists the members)";
  EXPECT_EQ(unknown_node_text("alpha"), "unknown node 'alpha" + revoked);
  // Four capitals match the id of 64 lowercase letters as a prefix, yet are echoed unchanged.
  EXPECT_EQ(unknown_node_text("AAAA"), "unknown node 'AAAA" + revoked);
  EXPECT_EQ(unknown_node_text("gamma"),
            "unknown node 'gamma': no machine of this node's subnets has that label or node id prefix (`kyt subnet "
            "status --nodes` lists them)");
}

}  // namespace
}  // namespace kyt::remote
