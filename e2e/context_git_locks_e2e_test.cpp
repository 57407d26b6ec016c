// Lock files a git killed from outside leaves in B's context store, against
// B's running daemon: one a live git holds stays while it lives (each pull
// then names it), and goes once that git is killed; a lock of every name git
// uses, left with no git running, goes by itself. The log names each, and
// B's agent commits and merges again with no one removing a file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/context_nodes_test_support.h"
#include "kyt-platform/child_process.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::context_nodes::ContextAcrossNodes;
using testing::context_nodes::lines_with;
using namespace std::chrono_literals;

class ContextGitLocks : public ContextAcrossNodes {
 protected:
  static std::string swept(const fs::path& lock) {
    return "STALE_LOCK_SWEPT:" + lock.string() + " (no git of this data home held it)";
  }
};

TEST_F(ContextGitLocks, ALockOfALiveGitStaysAndEveryLockOfADeadOneGoesWhileTheDaemonRuns) {
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  ASSERT_NO_FATAL_FAILURE(change_on_a_reaches_b("first role"));

  // A git on B holding scribe's ref locked, as a ref transaction does
  // between its prepare and its commit.
  const fs::path ref_lock = seed(b) / "refs" / "heads" / "a-scribe.lock";
  platform::SpawnSpec launch{.program = "/usr/bin/git",
                             .args = {"-C", seed(b).string(), "update-ref", "--stdin"},
                             .env = testing::clean_env(),
                             .pipe_stdin = true};
  auto holder = platform::ChildProcess::spawn(launch);
  ASSERT_TRUE(holder);
  const std::string commands = "start\nupdate refs/heads/a-scribe " + scribe_tip(b).substr(0, 40) + "\nprepare\n";
  ASSERT_EQ(::write(holder->stdin_fd(), commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
  ASSERT_TRUE(eventually([&] { return fs::exists(ref_lock); }));
  ASSERT_NO_FATAL_FAILURE(set_role(a, "second role"));
  // B's pulls fail on the lock while its git lives, also long after it was made.
  const std::string failed = "PUMP_PEER_FAIL:" + a.id() + ":a-scribe: ";
  const auto failures = [&] {
    std::size_t n = 0;
    for (const std::string& line : lines_with(b.log(), failed)) n += line.find("a-scribe.lock") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return fs::file_time_type::clock::now() - fs::last_write_time(ref_lock) > 3s; }));
  const std::size_t seen = failures();
  ASSERT_TRUE(eventually([&] { return failures() > seen; }, 60s)) << b.log();
  EXPECT_TRUE(fs::exists(ref_lock));
  EXPECT_TRUE(lines_with(b.log(), "STALE_LOCK_SWEPT:").empty()) << b.log();

  holder->kill_group();
  ASSERT_TRUE(holder->wait());
  ASSERT_TRUE(fs::exists(ref_lock));
  ASSERT_TRUE(eventually([&] { return !lines_with(b.log(), swept(ref_lock)).empty(); }, 60s)) << b.log();
  // The merge done: a lock made by hand while B's git still held its own
  // of that name would be that git's, and go with it.
  const fs::path b_tree = role_file(b).parent_path();
  ASSERT_TRUE(eventually(
      [&] {
        return role_of(b) == "second role" && scribe_tip(b) == scribe_tip(a) &&
               git(b_tree, {"rev-parse", "HEAD"}).out == scribe_tip(a) &&
               git(b_tree, {"--no-optional-locks", "status", "--porcelain"}).out.empty();
      },
      60s))
      << b.log();

  // Every name git locks, left by hand with no git running.
  const fs::path registration = seed(b) / "worktrees" / "scribe";
  const std::vector<fs::path> locks{
      registration / "index.lock",  registration / "HEAD.lock",          registration / "ORIG_HEAD.lock",
      seed(b) / "index.lock",       seed(b) / "HEAD.lock",               seed(b) / "config.lock",
      seed(b) / "packed-refs.lock", seed(b) / "refs/heads/a-scribe.lock", seed(b) / "logs/refs/heads/a-scribe.lock",
      seed(b) / "objects/info/packs.lock"};
  for (const fs::path& lock : locks) {
    fs::create_directories(lock.parent_path());
    std::ofstream(lock) << "";
    EXPECT_TRUE(fs::exists(lock)) << lock;
  }
  for (const fs::path& lock : locks) {
    SCOPED_TRACE(lock.string());
    EXPECT_TRUE(eventually([&] { return !lines_with(b.log(), swept(lock)).empty(); }, 60s)) << b.log();
    EXPECT_FALSE(fs::exists(lock));
  }
  ASSERT_NO_FATAL_FAILURE(set_role(b, "set on B"));
  ASSERT_TRUE(eventually([&] { return role_of(a) == "set on B"; }, 60s)) << nodes.logs();
}

// Each repository of B's store is judged on its own against B's running
// daemon: a live git started outside the store with scribe's work tree
// named by --git-dir keeps scribe's index lock until it is killed, and a
// long-running git elsewhere in the store (the seed, as a `git log` in a
// pager would be) keeps no dead lock of scribe's from going.
TEST_F(ContextGitLocks, ALiveGitNamedByGitDirKeepsItsLockAndAGitElsewhereStopsNoSweep) {
  ASSERT_NO_FATAL_FAILURE(pair_with_scribe_on_both());
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  ASSERT_NO_FATAL_FAILURE(change_on_a_reaches_b("first role"));
  const fs::path registration = seed(b) / "worktrees" / "scribe";
  const fs::path index_lock = registration / "index.lock";
  const fs::path outside = b.env.root() / "outside";
  fs::create_directories(outside);
  const auto start_git = [&](std::vector<std::string> args, const fs::path& cwd) {
    return platform::ChildProcess::spawn(platform::SpawnSpec{
        .program = "/usr/bin/git", .args = std::move(args), .cwd = cwd, .env = testing::clean_env(), .pipe_stdin = true});
  };
  auto holder = start_git({"--git-dir=" + registration.string(), "cat-file", "--batch"}, outside);
  ASSERT_TRUE(holder);
  std::ofstream(index_lock) << "";
  ASSERT_NO_FATAL_FAILURE(set_role(a, "second role"));
  // B's pulls fail on the lock while its git lives, also long after it was made.
  const std::string failed = "PUMP_PEER_FAIL:" + a.id() + ":a-scribe: ";
  const auto failures = [&] {
    std::size_t n = 0;
    for (const std::string& line : lines_with(b.log(), failed)) n += line.find("index.lock") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return fs::file_time_type::clock::now() - fs::last_write_time(index_lock) > 3s; }));
  const std::size_t seen = failures();
  ASSERT_TRUE(eventually([&] { return failures() > seen; }, 60s)) << b.log();
  EXPECT_TRUE(fs::exists(index_lock)) << b.log();
  EXPECT_TRUE(lines_with(b.log(), swept(index_lock)).empty()) << b.log();
  holder->kill_group();
  ASSERT_TRUE(holder->wait());
  ASSERT_TRUE(eventually([&] { return !lines_with(b.log(), swept(index_lock)).empty(); }, 60s)) << b.log();

  // A git that stays in the seed; a dead git's lock in scribe's work tree goes all the same.
  auto elsewhere = start_git({"cat-file", "--batch"}, seed(b));
  ASSERT_TRUE(elsewhere);
  std::ofstream(index_lock) << "";
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return lines_with(b.log(), swept(index_lock)).size() == 2; }, 60s)) << b.log();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  EXPECT_FALSE(fs::exists(index_lock));
  ASSERT_TRUE(eventually([&] { return role_of(b) == "second role"; }, 60s)) << b.log();
  ASSERT_NO_FATAL_FAILURE(set_role(b, "set on B"));
  ASSERT_TRUE(eventually([&] { return role_of(a) == "set on B"; }, 60s)) << nodes.logs();
  elsewhere->close_stdin();
  ASSERT_TRUE(elsewhere->wait());
}

}  // namespace
}  // namespace kyt
