// A work tree folder moved away, checked out again in its place, and put
// back over that: its older files never reach a commit as removals or
// reverts of what the tip holds, whether the next step is a commit, a write
// through the store, or a merge.
#include "kyt-context/worktree_put_back.h"

#include <gtest/gtest.h>

#include "kyt-context/context_conflicts.h"

#include "kyt-context/context_test_support.h"
#include "kyt-context/seed_repo.h"
#include "kyt-context/worktree_identity.h"

namespace kyt::context {
namespace {

using testing::ok;

class PutBackFolder : public testing::ContextTest {
 protected:
  ContextStore store = open_store();
  fs::path tree = agent_worktree(root(), "scribe");
  fs::path aside = dir_.path() / "aside";

  // scribe's tree at an older commit, moved aside; the branch then moves on
  // in a folder checked out again in its place, which is removed and the
  // older folder put back.
  void move_on_and_put_back() {
    ok(ensure_live_role(store, "scribe"));
    write(tree / "live-role.md", "old role");
    write(tree / "notes.md", "old notes");
    write(tree / "gone.md", "removed later");
    ASSERT_TRUE(ok(commit_agent_context(store, "scribe", "base")));
    fs::rename(tree, aside);
    EXPECT_EQ(ok(ensure_worktree(store, "a-scribe", tree)), WorktreeSetUp::Remade);
    write(tree / "live-role.md", "new role");
    write(tree / "new.md", "added later");
    fs::remove(tree / "gone.md");
    ASSERT_TRUE(ok(commit_agent_context(store, "scribe", "moved on")));
    tip = git({"-C", store.seed.string(), "rev-parse", "a-scribe"});
    fs::remove_all(tree);
    fs::rename(aside, tree);
  }
  std::string show(const std::string& path) {
    auto out = git_show_file(store, "a-scribe", path);
    return out && *out ? **out : std::string("<absent>");
  }
  std::string tip;
};

// The next commit, whichever road leads to it, holds the tip's texts and
// the put-back folder's own change, and removes nothing the tip added.
TEST_F(PutBackFolder, ItsOlderFilesNeverRemoveOrRevertWhatTheTipHolds) {
  for (const bool through_store : {false, true}) {
    SCOPED_TRACE(through_store ? "a role written through the store" : "a commit");
    fs::remove_all(root());
    store = open_store();
    ASSERT_NO_FATAL_FAILURE(move_on_and_put_back());
    write(tree / "mine.md", "written in the put-back folder");
    if (through_store) {
      std::vector<std::string> notes;
      const fs::path role = ok(ensure_live_role(store, "scribe", &notes));
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_NE(notes[0].find("is not the one checked out for the branch"), std::string::npos) << notes[0];
      EXPECT_NE(notes[0].find("3 file(s) taken from it"), std::string::npos) << notes[0];
      write(role, "newer role");
    }
    ASSERT_TRUE(ok(commit_agent_context(store, "scribe", "next")));
    EXPECT_EQ(show("new.md"), "added later");
    EXPECT_EQ(show("live-role.md"), through_store ? "newer role" : "new role");
    EXPECT_EQ(show("notes.md"), "old notes");
    EXPECT_EQ(show("gone.md"), "<absent>");
    EXPECT_EQ(show("mine.md"), "written in the put-back folder");
    EXPECT_EQ(read(tree / "new.md"), "added later");
    EXPECT_FALSE(fs::exists(tree / "gone.md"));
    // Settled once: the folder is now the one set up.
    EXPECT_EQ(ok(settle_put_back_tree(store, "a-scribe", tree)), std::nullopt);
  }
}

// A text the put-back folder changed that the tip changed too: the tip's
// goes in the file, the folder's into a conflict copy committed at once.
TEST_F(PutBackFolder, AnEditOnBothSidesKeepsBothTexts) {
  ASSERT_NO_FATAL_FAILURE(move_on_and_put_back());
  write(tree / "live-role.md", "role edited in the put-back folder");
  auto settled = ok(settle_put_back_tree(store, "a-scribe", tree));
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->conflicts, std::vector<std::string>{"live-role.md"});
  EXPECT_EQ(read(tree / "live-role.md"), "new role");
  const std::string copy = ".conflicts/" + conflict_copy_name("live-role.md", "role edited in the put-back folder");
  EXPECT_EQ(show(copy), "role edited in the put-back folder");
  EXPECT_EQ(show("new.md"), "added later");
}

// The folder the store set up, moved away and back before anything was
// checked out in its place, is the same folder: its changes are the
// machine's own, a removal included.
TEST_F(PutBackFolder, TheFolderSetUpMovedAndBackIsLeftAsItIs) {
  ok(ensure_live_role(store, "scribe"));
  write(tree / "a.md", "a");
  ASSERT_TRUE(ok(commit_agent_context(store, "scribe", "base")));
  fs::rename(tree, aside);
  fs::rename(aside, tree);
  fs::remove(tree / "a.md");
  EXPECT_EQ(ok(settle_put_back_tree(store, "a-scribe", tree)), std::nullopt);
  ASSERT_TRUE(ok(commit_agent_context(store, "scribe", "removed")));
  EXPECT_EQ(show("a.md"), "<absent>");
}

}  // namespace
}  // namespace kyt::context
