// Lock files a killed git left under the store: every name git uses goes
// once no git runs in the store, and stays while one does.
#include "kyt-context/dead_git_locks.h"

#include <gtest/gtest.h>

#include "kyt-context/context_test_support.h"
#include "kyt-context/seed_repo.h"
#include "kyt-context/worktree_folder.h"
#include "kyt-platform/child_process.h"
#include "test-support/eventually.h"

extern char** environ;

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

// A lock is judged by the repository a live git holds open, one repository
// at a time: a git started outside the store with its repository named on
// the command line or in its environment keeps that work tree's locks (and
// the shared ones), and a long-running git in another work tree keeps only
// the shared ones, so this work tree's dead locks go.
TEST_F(DeadGitLocks, EachRepositorysLocksAreJudgedByTheGitsThatHoldItOpen) {
  ok(ensure_live_role(store, "other"));
  const fs::path other = agent_worktree(root(), "other");
  const fs::path registration = worktree_registration(store, tree).value();
  const fs::path outside = dir_.path() / "elsewhere";
  fs::create_directories(outside);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<std::string> with_git_dir = env;
  with_git_dir.push_back("GIT_DIR=" + registration.string());
  struct Row {
    std::string name;
    platform::SpawnSpec git;
    bool keeps_this_trees_locks;
  };
  const std::vector<Row> rows{
      {"--git-dir=<registration> from outside",
       {.program = testing::real_git(),
        .args = {"--git-dir=" + registration.string(), "cat-file", "--batch"},
        .cwd = outside,
        .pipe_stdin = true},
       true},
      {"--git-dir <tree>/.git from outside",
       {.program = testing::real_git(),
        .args = {"--git-dir", (tree / ".git").string(), "cat-file", "--batch"},
        .cwd = outside,
        .pipe_stdin = true},
       true},
      {"GIT_DIR from outside",
       {.program = testing::real_git(), .args = {"cat-file", "--batch"}, .cwd = outside, .env = with_git_dir,
        .pipe_stdin = true},
       true},
      {"a long-running git in another work tree",
       {.program = testing::real_git(), .args = {"cat-file", "--batch"}, .cwd = other, .pipe_stdin = true},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const fs::path& lock : git_lock_files(store.seed)) fs::remove(lock);
    const std::vector<fs::path> locks = leave_locks();
    std::vector<fs::path> own;  // this work tree's registration's locks
    for (const fs::path& lock : locks)
      if (lock.parent_path() == registration) own.push_back(lock);
    ASSERT_EQ(own.size(), 3u);
    auto git = platform::ChildProcess::spawn(row.git);
    ASSERT_TRUE(git);
    ASSERT_TRUE(kyt::testing::eventually([&] { return git_runs_in(root()); }));
    EXPECT_EQ(remove_dead_git_locks(store), row.keeps_this_trees_locks ? std::vector<fs::path>{} : own);
    git->close_stdin();
    ASSERT_TRUE(git->wait());
  }
}

}  // namespace
}  // namespace kyt::context
