// The store itself put back from a backup (its refs older, the objects made
// since still there): the next role read or commit brings the branch
// forward to what this machine already sent before anything goes on it.
#include "kyt-context/sent_tips.h"

#include <gtest/gtest.h>

#include "kyt-context/context_fork.h"
#include "kyt-context/context_test_support.h"
#include "test-support/run_process.h"

namespace kyt::context {
namespace {

using testing::ok;

class SentTips : public testing::ContextTest {
 protected:
  ContextStore store = open_store();
  fs::path tree = agent_worktree(root(), "scribe");

  std::string tip() { return git({"-C", store.seed.string(), "rev-parse", "a-scribe"}); }
  std::string show(const std::string& path) {
    auto out = git_show_file(store, "a-scribe", path);
    return out && *out ? **out : std::string("<absent>");
  }
};

TEST_F(SentTips, ARefPutBackBehindWhatWasSentIsBroughtForwardBeforeTheNextCommit) {
  ok(ensure_live_role(store, "scribe"));
  write(tree / "live-role.md", "day one");
  ok(commit_agent_context(store, "scribe", "day one"));
  const std::string day_one = tip();
  const fs::path backup = dir_.path() / "seed-backup";
  auto copied = kyt::testing::run_process({"/bin/cp", "-a", store.seed.string(), backup.string()}, {});
  ASSERT_TRUE(copied.exited_with(0)) << copied.describe();
  write(tree / "live-role.md", "day two");
  write(tree / "later.md", "written after the backup");
  ok(commit_agent_context(store, "scribe", "day two"));
  const std::string day_two = tip();
  ASSERT_TRUE(record_sent_tip(store, "a-scribe", day_two));
  EXPECT_EQ(ok(bring_ref_to_sent_tip(store, "a-scribe")), std::nullopt);

  // The backup laid over the store: day one's refs, day two's objects and
  // record still there; the tree's files as they were on day one.
  auto restored = kyt::testing::run_process({"/bin/cp", "-a", backup.string() + "/.", store.seed.string()}, {});
  ASSERT_TRUE(restored.exited_with(0)) << restored.describe();
  write(tree / "live-role.md", "day one");
  fs::remove(tree / "later.md");
  ASSERT_EQ(tip(), day_one);
  std::vector<std::string> notes;
  const fs::path role = ok(ensure_live_role(store, "scribe", &notes));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("brought forward to it"), std::string::npos) << notes[0];
  EXPECT_EQ(tip(), day_two);
  EXPECT_EQ(read(role), "day two");
  write(role, "asked for on day three");
  ok(commit_agent_context(store, "scribe", "day three"));
  EXPECT_EQ(git({"-C", store.seed.string(), "rev-parse", "a-scribe~1"}), day_two);
  EXPECT_EQ(show("live-role.md"), "asked for on day three");
  EXPECT_EQ(show("later.md"), "written after the backup");
  EXPECT_EQ(git({"status", "--porcelain"}, tree), "");
}

// An id purged and made again starts anew: its old tips, sent before the
// purge, do not bring the new branch forward to the old history.
TEST_F(SentTips, AnIdPurgedAndMadeAgainIsNotBroughtToItsOldHistory) {
  ok(ensure_live_role(store, "scribe"));
  write(tree / "live-role.md", "the first scribe");
  ok(commit_agent_context(store, "scribe", "first"));
  const std::string first = tip();
  ASSERT_TRUE(record_sent_tip(store, "a-scribe", first));
  ASSERT_TRUE(purge_agent_context(store, "scribe"));
  const fs::path role = ok(ensure_live_role(store, "scribe"));
  EXPECT_NE(tip(), first);
  EXPECT_NE(read(role), "the first scribe");
  EXPECT_EQ(ok(bring_ref_to_sent_tip(store, "a-scribe")), std::nullopt);
  EXPECT_NE(tip(), first);
}

TEST_F(SentTips, OnlyContextBranchesAndObjectIdsAreRecorded) {
  EXPECT_FALSE(record_sent_tip(store, "../x", std::string(40, 'a')));
  EXPECT_FALSE(record_sent_tip(store, "a-scribe", "--all"));
  EXPECT_TRUE(record_sent_tip(store, "a-scribe", std::string(40, 'a')));
  // A recorded commit the store does not hold moves nothing.
  ok(ensure_live_role(store, "scribe"));
  EXPECT_EQ(ok(bring_ref_to_sent_tip(store, "a-scribe")), std::nullopt);
}

}  // namespace
}  // namespace kyt::context
