// Which context branches may travel to which node, which ones a pull asks
// for, and the notification push's empty case.
#include "kyt-brain/sync_task.h"

#include <gtest/gtest.h>

#include "kyt-brain/notif_task.h"
#include "kyt-store/notif_store.h"
#include "test-support/temp_dir.h"

namespace kyt::brain {
namespace {

// Three node ids told apart by their letter: b is a member of lab, c is added to ops and then
// tombstoned, d is in no subnet.
const std::string kMember(64, 'b');
const std::string kTombstoned(64, 'c');
const std::string kSyncStranger(64, 'd');

SyncVisibility view() {
  SyncVisibility v;
  v.subnets = {{"lab", false}, {"ops", true}};
  v.roster.upsert_member("lab", kMember, "", "", std::nullopt, "", 1);
  v.roster.upsert_member("ops", kTombstoned, "", "", std::nullopt, "", 1);
  v.roster.add_tombstone("ops", kTombstoned, "1");
  v.visibility.sync_subnets["scout"] = {"lab"};
  v.visibility.sync_subnets["quiet"] = {"lab"};
  v.visibility.overrides["quiet"]["lab"] = true;  // hidden there
  v.visibility.sync_subnets["opsonly"] = {"ops"};
  // The empty id backs the "a-" case below: allows cuts off the prefix and looks up what is left,
  // here an empty name.
  v.visibility.sync_subnets[""] = {"lab"};
  return v;
}

TEST(SyncVisibilityTest, WhatEachNodeMayPull) {
  const SyncVisibility v = view();
  struct Case {
    std::string ref;
    std::string origin;
    bool allowed;
  };
  // "a-opsonly" is refused because the member is in lab while the agent is synchronised only into
  // ops; both must hold in one subnet. "a" fails the length check, and "x-scout" and "scout" have
  // neither known prefix.
  const Case cases[] = {
      {"a-scout", kMember, true},      {"a-scout", kSyncStranger, false},
      {"a-scout", kTombstoned, false}, {"a-quiet", kMember, false},
      {"a-opsonly", kMember, false},   {"a-nosync", kMember, false},
      {"a-", kMember, true},           {"p-web", kMember, true},
      {"p-web", kSyncStranger, false}, {"p-web", kTombstoned, false},
      {"a", kMember, false},           {"", kMember, false},
      {"x-scout", kMember, false},     {"scout", kMember, false},
  };
  // The first letter of the origin is enough to tell in a failure message which of the three nodes
  // it was.
  for (const Case& c : cases) EXPECT_EQ(v.allows(c.ref, c.origin), c.allowed) << c.ref << " " << c.origin.front();
}

TEST(SyncVisibilityTest, APullAsksForVisibleLocalBranchesThenRegistryAgentsOnce) {
  const SyncVisibility v = view();
  proto::SubnetRegistry registry;
  for (const char* id : {"zed", "scout", "quiet", "other"}) registry.by_id[id] = {};
  SyncVisibility with_zed = v;
  with_zed.visibility.sync_subnets["zed"] = {"lab"};
  // The local list comes first in its own order, losing "a-quiet" (hidden in lab) and "x-y"
  // (unknown prefix). From the registry only "a-zed" is added: "a-scout" is already listed,
  // "a-quiet" is hidden again and "a-other" is not synchronised anywhere.
  EXPECT_EQ(wanted_sync_refs({"p-web", "a-scout", "a-quiet", "x-y"}, registry, with_zed, kMember),
            (std::vector<std::string>{"p-web", "a-scout", "a-zed"}));
  // The stranger belongs to no subnet, so neither the local branches nor the registry adds a ref.
  EXPECT_TRUE(wanted_sync_refs({"p-web", "a-scout"}, registry, with_zed, kSyncStranger).empty());
}

// The store has no branches and the null host gives no registry, so the wanted list is empty and
// exchange returns before it looks at the null client. The counter still at 0 shows that no
// operation id was drawn.
TEST(SyncTaskTest, NothingToAskForOpensNoStreamAndTakesNoOperationId) {
  kyt::testing::TempDir tmp;
  SyncTask task(tmp.path() / "tracked", tmp.path() / "scratch", tmp.path() / "sync-pull-now", std::chrono::seconds(60),
                nullptr, [](std::string_view) {});
  PumpView pump_view;
  pump_view.sync = view();
  auto ops = store::EpochCounter::load(tmp.path() / "pump-ops.json");
  // No connection: a pull would fail.
  EXPECT_TRUE(task.exchange(PumpCtx{nullptr, &ops, 1}, "lab", kMember, pump_view));
  EXPECT_EQ(ops.value(), 0u);
  // No nudge file was written, so there is nothing to remove and no nudge to take.
  EXPECT_FALSE(task.take_nudge());
}

// A branch whose merge runs past git's time limit is said once, with what
// to do, until it merges again; any other failure is said every pull.
TEST(SyncTaskTest, ATreeTooLargeForGitIsSaidOnceAndOtherFailuresEveryPull) {
  std::set<std::string> told;
  std::vector<std::string> lines;
  // Plays one pull. The told set and the lines live outside it, so what one call marks as said
  // carries over to the next.
  const auto pull = [&](std::vector<context::BranchFailure> failed, std::vector<std::string> merged) {
    SyncPullResult result;
    result.failed = std::move(failed);
    for (std::string& branch : merged) result.outcomes.push_back({.branch = std::move(branch)});
    report_pull_failures("node-a", result, told, [&](std::string_view l) { lines.emplace_back(l); });
  };
  // The last field is timed_out, which sends the failure down the path that is said once.
  const context::BranchFailure slow{"a-big", "git add timed out after 30s (move large files)", true};
  const context::BranchFailure refused{"a-x", "refused", false};
  pull({slow, refused}, {});
  pull({slow, refused}, {});
  // The merge takes "a-big" out of the told set and says nothing itself, so the timeout in the
  // next pull is news again.
  pull({}, {"a-big"});
  pull({slow}, {});
  // The first pull gives two lines, the second only the refusal, the third none and the fourth the
  // timeout again: four in all.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "SYNC_TREE_TOO_SLOW:node-a:a-big: git add timed out after 30s (move large files)",
                       "PUMP_PEER_FAIL:node-a:a-x: refused",
                       "PUMP_PEER_FAIL:node-a:a-x: refused",
                       "SYNC_TREE_TOO_SLOW:node-a:a-big: git add timed out after 30s (move large files)",
                   }));
}

// The default context has no connection, so success means the task returned before it needed one.
TEST(NotifTaskTest, ASubnetWithoutRowsOpensNoStream) {
  kyt::testing::TempDir tmp;
  const auto db = tmp.path() / "notifs.db";
  NotifTask task(db, std::chrono::seconds(15));
  EXPECT_TRUE(task.exchange(PumpCtx{}, "lab", kMember, PumpView{}));
  auto notifs = store::open_notifs_db(db);
  ASSERT_TRUE(notifs);
  auto epoch = store::EpochCounter::load(tmp.path() / "epoch");
  ASSERT_TRUE(notifs->post(kMember, epoch, "ops", "agent", "x", "body"));
  // The database now holds a row, but for ops; lab still has nothing to push.
  EXPECT_TRUE(task.exchange(PumpCtx{}, "lab", kMember, PumpView{}));
  // A subnet with rows pushes them (and there is no connection here).
  auto pushed = task.exchange(PumpCtx{}, "ops", kMember, PumpView{});
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().text, "no broker connection");
}

}  // namespace
}  // namespace kyt::brain
