#include "kyt-context/worktree_staging.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "kyt-context/context_test_support.h"
#include "kyt-context/git_plumbing.h"

namespace kyt::context {
namespace {

using testing::ContextTest;
using testing::ok;

// A context commit takes in plain files only: a symbolic link (also one
// committed before), a FIFO and a folder holding a repository of its own
// are named and left out of the tree, and stay on disk as they were.
TEST_F(ContextTest, ACommitLeavesOutWhatIsNoPlainFileAndNamesIt) {
  const ContextStore store = open_store();
  const fs::path wt = ok(ensure_live_role(store, "scribe")).parent_path();
  write(wt / "live-role.md", "role\n");
  ASSERT_EQ(::symlink("/etc/hostname", (wt / "old-link.md").c_str()), 0);
  git({"add", "--", "."}, wt);
  git({"commit", "-q", "-m", "a link committed before"}, wt);

  write(wt / "sub" / "plain.md", "plain\n");
  ASSERT_EQ(::symlink("/etc/hostname", (wt / "sub" / "link.md").c_str()), 0);
  ASSERT_EQ(::mkfifo((wt / "pipe").c_str(), 0600), 0);
  write(wt / "nested" / "inner.md", "inner\n");
  git({"init", "-q", (wt / "nested").string()});
  write(wt / "live-role.md", "role, changed\n");

  std::vector<std::string> left_out;
  ASSERT_TRUE(ok(commit_agent_context(store, "scribe", "edit", &left_out)));
  EXPECT_EQ(left_out, (std::vector<std::string>{"nested", "old-link.md", "pipe", "sub/link.md"}));
  EXPECT_EQ(git({"ls-tree", "-r", "--name-only", "HEAD"}, wt), "live-role.md\nsub/plain.md");
  EXPECT_TRUE(fs::is_symlink(wt / "old-link.md"));
  EXPECT_TRUE(fs::is_symlink(wt / "sub" / "link.md"));
  EXPECT_EQ(read(wt / "nested" / "inner.md"), "inner\n");
}

}  // namespace
}  // namespace kyt::context
