// Lock files a killed git left under the store: every name git uses goes
// once no git runs in the store, and stays while one does.
#include "kyt-context/dead_git_locks.h"

#include <gtest/gtest.h>

#include "kyt-context/context_test_support.h"
#include "kyt-context/seed_repo.h"
#include "kyt-context/worktree_folder.h"
#include "kyt-platform/child_process.h"
#include "test-support/eventually.h"

namespace kyt::context {
namespace {

using namespace std::chrono_literals;
using testing::ok;

class DeadGitLocks : public testing::ContextTest {
 protected:
  ContextStore store = open_store();
  fs::path tree = agent_worktree(root(), "scribe");

  void SetUp() override {
    ok(ensure_live_role(store, "scribe"));
    write(tree / "live-role.md", "role");
    ASSERT_TRUE(ok(commit_agent_context(store, "scribe", "base")));
  }
  // Empty locks of every name git uses, as a git killed a while ago left them.
  std::vector<fs::path> leave_locks() {
    const fs::path wt = worktree_registration(store, tree).value_or(store.seed / "worktrees" / "missing");
    std::vector<fs::path> locks;
    for (const fs::path& lock :
         {store.seed / "index.lock", store.seed / "HEAD.lock", store.seed / "config.lock",
          store.seed / "packed-refs.lock", store.seed / "refs/heads/a-scribe.lock",
          store.seed / "logs/refs/heads/a-scribe.lock", store.seed / "objects/info/packs.lock", wt / "index.lock",
          wt / "HEAD.lock", wt / "ORIG_HEAD.lock"}) {
      write(lock, "");
      fs::last_write_time(lock, fs::file_time_type::clock::now() - 10s);
      locks.push_back(lock);
    }
    std::ranges::sort(locks);
    return locks;
  }
};

TEST_F(DeadGitLocks, EveryLockNameGoesOnceNoGitRunsAndTheTreeCommitsAgain) {
  const std::vector<fs::path> locks = leave_locks();
  write(tree / "live-role.md", "role, later");
  EXPECT_FALSE(commit_agent_context(store, "scribe", "blocked"));
  EXPECT_EQ(git_lock_files(store.seed), locks);
  EXPECT_EQ(remove_dead_git_locks(store), locks);
  EXPECT_TRUE(git_lock_files(store.seed).empty());
  EXPECT_TRUE(ok(commit_agent_context(store, "scribe", "after")));
}

// A lock made a moment ago may be a git's that starts now; a git working
// in the store (here one waiting on its input) may hold any of them.
TEST_F(DeadGitLocks, ALiveGitInTheStoreOrAFreshLockKeepsThem) {
  write(store.seed / "index.lock", "");
  EXPECT_TRUE(remove_dead_git_locks(store).empty());
  const std::vector<fs::path> locks = leave_locks();
  auto git = platform::ChildProcess::spawn(
      {.program = testing::real_git(), .args = {"cat-file", "--batch"}, .cwd = tree, .pipe_stdin = true});
  ASSERT_TRUE(git);
  ASSERT_TRUE(kyt::testing::eventually([&] { return git_runs_in(root()); }));
  EXPECT_FALSE(git_runs_in(dir_.path() / "elsewhere"));
  EXPECT_TRUE(remove_dead_git_locks(store).empty());
  EXPECT_EQ(git_lock_files(store.seed), locks);
  git->close_stdin();
  ASSERT_TRUE(git->wait());
  EXPECT_EQ(remove_dead_git_locks(store), locks);
}

}  // namespace
}  // namespace kyt::context
