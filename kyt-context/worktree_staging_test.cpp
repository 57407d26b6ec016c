#include "kyt-context/worktree_staging.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A folder of the work tree that cannot be read is left out whole: its
// files are not known, and staging would take them for removed.
TEST_F(ContextTest, AFolderThatCannotBeReadIsLeftOutWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
  const fs::path wt = root() / "wt";
  write(wt / "plain.md", "plain\n");
  write(wt / "locked" / "kept.md", "kept\n");
  for (const auto& e : fs::recursive_directory_iterator(wt)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::lchown(wt.c_str(), 65534, 65534), 0);
  // Only the test's own folders, up to its temporary folder, are opened to
  // others.
  const fs::path top = home().parent_path();
  for (fs::path p = wt; p.string().starts_with(top.string()); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  ::chmod((wt / "locked").c_str(), 0);
  // As nobody, in a child (its ids change for good).
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(9);
    ::_exit(unsyncable_entries(wt) == std::vector<std::string>{"locked"} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child exit " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace kyt::context
