#include "kyt-context/worktree_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kyt-context/context_test_support.h"
#include "kyt-context/seed_repo.h"

namespace kyt::context {
namespace {

using testing::ok;

class WorktreeFolderTest : public testing::ContextTest {
 protected:
  WorktreeFolderTest() : store(open_store()) {}
  void SetUp() override {
    for (const char* id : {"scout", "zz", "away"}) {
      write(ok(ensure_live_context(store, id)), std::string(id) + " text\n");
      ASSERT_TRUE(ok(commit_agent_context(store, id, "first")));
    }
  }
  fs::path tree(std::string_view id) const { return root() / "agents" / id; }
  std::vector<std::string> registrations() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store.seed / "worktrees")) names.push_back(e.path().filename());
    std::ranges::sort(names);
    return names;
  }
  std::string branch_tip(const std::string& b) { return ok(git_branch_tip(store, b)).value_or(""); }

  ContextStore store;
};

// Whatever stands at scout's work-tree path in place of its own folder, no
// use of scout writes there or runs git in it: the ensure is refused naming
// the folder, zz's tree and branch stay as they were, and no registration
// is dropped (not scout's, nor that of "away", whose folder is moved off
// meanwhile). Once scout's folder is back, scout is used as before.
TEST_F(WorktreeFolderTest, ALinkAFileOrAnotherTreeInPlaceOfTheFolderIsRefusedAndHealsWhenItIsBack) {
  const fs::path aside = dir_ / "aside";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* said;
  };
  const Case cases[] = {
      {"link to zz", [&] { fs::create_directory_symlink(tree("zz"), tree("scout")); }, "is a symbolic link"},
      {"link elsewhere", [&] { fs::create_directory_symlink(elsewhere, tree("scout")); }, "is a symbolic link"},
      {"plain file", [&] { write(tree("scout"), "a file\n"); }, "is not a folder"},
      {"zz's tree moved in", [&] { fs::rename(tree("zz"), tree("scout")); }, "holds the work tree of"},
      {"agents a link", [&] {
         fs::rename(root() / "agents", dir_ / "agents");
         fs::create_directory_symlink(dir_ / "agents", root() / "agents");
       }, "lies under a symbolic link"},
  };
  const std::vector<std::string> registered = registrations();
  const std::string zz_tip = branch_tip("a-zz");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::rename(tree("scout"), aside);
    fs::rename(tree("away"), dir_ / "away");
    c.damage();
    auto refused = ensure_live_context(store, "scout");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ContextErrc::InvalidData);
    EXPECT_NE(refused.error().message().find(c.said), std::string::npos) << refused.error().message();
    EXPECT_NE(refused.error().message().find(tree("scout").string()), std::string::npos);
    EXPECT_FALSE(commit_agent_context(store, "scout", "through the damage"));
    EXPECT_EQ(registrations(), registered);

    // Undone: every tree back where it was.
    if (fs::is_symlink(root() / "agents")) {
      fs::remove(root() / "agents");
      fs::rename(dir_ / "agents", root() / "agents");
    } else if (fs::is_directory(tree("scout")) && !fs::is_symlink(tree("scout"))) {
      fs::rename(tree("scout"), tree("zz"));
    } else {
      fs::remove(tree("scout"));
    }
    fs::rename(aside, tree("scout"));
    fs::rename(dir_ / "away", tree("away"));
    EXPECT_EQ(branch_tip("a-zz"), zz_tip);
    EXPECT_EQ(read(tree("zz") / "live-context.md"), "zz text\n");
    write(ok(ensure_live_context(store, "scout")), std::string("after ") + c.name + "\n");
    EXPECT_TRUE(ok(commit_agent_context(store, "scout", "after")));
    write(ok(ensure_live_context(store, "away")), std::string("away after ") + c.name + "\n");
    EXPECT_TRUE(ok(commit_agent_context(store, "away", "after")));
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A work tree whose registration was dropped (by hand, or by an older
// release) is registered again by the next use: its files stay, what
// differs from the branch is a change here, and the branch takes commits.
TEST_F(WorktreeFolderTest, AFolderWhoseRegistrationIsGoneOrStillAsideIsRegisteredAgain) {
  write(tree("scout") / "notes.md", "uncommitted\n");
  fs::remove_all(store.seed / "worktrees" / "scout");
  EXPECT_EQ(ok(check_worktree_folder(store, "a-scout", tree("scout"))), WorktreeFolder::Unregistered);
  const fs::path live = ok(ensure_live_context(store, "scout"));
  EXPECT_EQ(ok(check_worktree_folder(store, "a-scout", tree("scout"))), WorktreeFolder::Registered);
  EXPECT_EQ(read(tree("scout") / "notes.md"), "uncommitted\n");
  EXPECT_EQ(read(live), "scout text\n");
  ASSERT_TRUE(ok(commit_agent_context(store, "scout", "kept")));
  EXPECT_EQ(git({"-C", store.seed.string(), "show", "a-scout:notes.md"}), "uncommitted");
  EXPECT_EQ(git({"-C", store.seed.string(), "show", "a-scout:live-context.md"}), "scout text");

  // A move in from aside cut off before the registration followed it.
  write(store.seed / "worktrees" / "scout" / "gitdir",
        (root() / ".agents-arriving" / "scout" / ".git").string() + "\n");
  EXPECT_EQ(ok(check_worktree_folder(store, "a-scout", tree("scout"))), WorktreeFolder::Unregistered);
  write(ok(ensure_live_context(store, "scout")), "after the cut-off move\n");
  EXPECT_TRUE(ok(commit_agent_context(store, "scout", "after")));
}

}  // namespace
}  // namespace kyt::context
