#include "kyt-context/git_runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A repository in a fresh folder, isolated from the user's git settings.
class GitRunnerTest : public ::testing::Test {
 protected:
  GitRunnerTest()
      : env_({{"HOME", dir_.path().string()},
              {"GIT_CONFIG_NOSYSTEM", "1"},
              {"GIT_CONFIG_GLOBAL", (dir_ / "gitconfig").string()},
              {"GIT_AUTHOR_NAME", "someone else"}}) {}

  fs::path init_repo() {
    const fs::path repo = dir_ / "repo";
    fs::create_directories(repo);
    auto out = run_git_strict({"init", "-q", "-b", "main"}, repo, std::nullopt);
    EXPECT_TRUE(out) << out.error().message();
    return repo;
  }

  TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(GitRunnerTest, CommitsCarryTheFixedIdentityWhateverTheConfiguration) {
  const fs::path repo = init_repo();
  ASSERT_TRUE(run_git_strict({"config", "user.name", "Configured Person"}, repo, std::nullopt));
  ASSERT_TRUE(run_git_strict({"config", "user.email", "person@example.invalid"}, repo, std::nullopt));
  dir_.write("repo/a.txt", "hello\n");
  ASSERT_TRUE(run_git_strict({"add", "a.txt"}, repo, std::nullopt));
  ASSERT_TRUE(run_git_strict({"commit", "-q", "-m", "first"}, repo, std::nullopt));
  auto log = run_git_strict({"log", "-1", "--format=%an <%ae>|%cn <%ce>"}, repo, std::nullopt);
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(git_stdout_text(*log), "kyt-core <kyt-core@localhost>|kyt-core <kyt-core@localhost>");
  auto prompt = run_git({"var", "GIT_TERMINAL_PROMPT"}, repo, std::nullopt);
  ASSERT_TRUE(prompt);
}

TEST_F(GitRunnerTest, InputOutputAndExitCodes) {
  const fs::path repo = init_repo();
  // Input on standard input; an empty input is a pipe closed at once.
  auto hashed = run_git({"hash-object", "--stdin"}, repo, std::string_view("hello\n"));
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->code, 0);
  EXPECT_EQ(hashed->stdout_bytes, "ce013625030ba8dba906f756967f9e9ca394464a\n");
  auto empty_tree = run_git({"mktree"}, repo, std::string_view());
  ASSERT_TRUE(empty_tree);
  EXPECT_EQ(git_stdout_text(*empty_tree), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  // Without input, standard input is the null device: no waiting.
  auto no_input = run_git({"hash-object", "--stdin"}, repo, std::nullopt);
  ASSERT_TRUE(no_input);
  EXPECT_EQ(git_stdout_text(*no_input), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  // Large output and input pass through without a deadlock.
  const std::string big(3 << 20, 'x');
  auto big_out = run_git({"hash-object", "-w", "--stdin"}, repo, std::string_view(big));
  ASSERT_TRUE(big_out);
  auto cat = run_git({"cat-file", "-p", git_stdout_text(*big_out)}, repo, std::nullopt);
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->stdout_bytes.size(), big.size());

  // A non-zero exit: an answer for run_git, an error for the strict form.
  auto missing = run_git({"rev-parse", "--verify", "-q", "refs/heads/none"}, repo, std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, 1);
  auto strict = run_git_strict({"rev-parse", "--verify", "-q", "refs/heads/none"}, repo, std::nullopt);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, GitError::Kind::Other);
  EXPECT_EQ(strict.error().message(), "git rev-parse --verify -q refs/heads/none failed (exit code 1): ");
  auto refused = run_git_strict({"-C", repo.string(), "ls-tree", "-r", "--name-only", "nope"}, std::nullopt,
                                std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("git -C " + repo.string() +
                                                    " ls-tree -r --name-only nope failed (exit code 128): fatal:"))
      << refused.error().message();

  // Messages on standard error with exit 0 succeed in both forms.
  auto switched = run_git_strict({"checkout", "-b", "feature"}, repo, std::nullopt);
  ASSERT_TRUE(switched) << switched.error().message();
  EXPECT_NE(switched->stderr_text.find("feature"), std::string::npos);
}

TEST_F(GitRunnerTest, StandardErrorIsKeptAndOnlyUtf8) {
  const fs::path repo = init_repo();
  auto out = run_git({"rev-parse", "no-such-rev"}, repo, std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->code, 128);
  EXPECT_NE(out->stderr_text.find("no-such-rev"), std::string::npos);
  auto latin = run_git({"rev-parse", "no-such-\xe9"}, repo, std::nullopt);
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->code, 128);
  EXPECT_EQ(latin->stderr_text, "");
}

TEST_F(GitRunnerTest, RunsPastTheLimitAreKilledWithEverythingTheyStarted) {
  const fs::path repo = init_repo();
  dir_.write("pidfile", "");
  const std::string alias = "!echo $$ > '" + (dir_ / "pidfile").string() + "'; exec sleep 30";
  auto slow = run_git({"-c", "alias.slow=" + alias, "slow"}, repo, std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, GitError::Kind::TimedOut);
  EXPECT_EQ(slow.error().message(), "git -c timed out after 0.3s");
  // On a busy machine the limit may pass before the alias has started and
  // written its pid: run again with a longer limit until it has.
  std::string pid_text = testing::read_file(dir_ / "pidfile");
  for (auto limit = std::chrono::milliseconds(600); pid_text.empty() && limit <= std::chrono::seconds(20); limit *= 2) {
    slow = run_git({"-c", "alias.slow=" + alias, "slow"}, repo, std::nullopt, limit);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, GitError::Kind::TimedOut);
    pid_text = testing::read_file(dir_ / "pidfile");
  }
  ASSERT_FALSE(pid_text.empty());
  const pid_t sleeper = static_cast<pid_t>(std::stol(pid_text));
  // The alias's shell goes too (gone, or a zombie waiting to be reaped).
  auto ended = [&] {
    const std::string stat = testing::read_file("/proc/" + std::to_string(sleeper) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  };
  EXPECT_TRUE(testing::eventually(ended));

  auto none = run_git({}, repo, std::nullopt, std::chrono::milliseconds(0));
  if (!none) {
    EXPECT_EQ(none.error().message(), "git  timed out after 0s");
  }
}

// Run from a git hook, kyt inherits GIT_DIR and friends; a user may sign
// every commit or run hooks from the global configuration. None of that may
// reach the store's repositories, which have no terminal for a passphrase.
TEST_F(GitRunnerTest, CallerRepositoryAndUserConfigurationStayOut) {
  const fs::path repo = init_repo();
  const fs::path caller = dir_ / "caller";
  fs::create_directories(caller);
  ASSERT_TRUE(run_git_strict({"init", "-q"}, caller, std::nullopt));
  dir_.write("hooks/pre-commit", "#!/bin/sh\nexit 1\n");
  fs::permissions(dir_ / "hooks" / "pre-commit", fs::perms::owner_all);
  dir_.write("gitconfig", "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = /bin/false\n[core]\n\thooksPath = " +
                              (dir_ / "hooks").string() + "\n");
  testing::ScopedEnv hook_env({{"GIT_DIR", (caller / ".git").string()},
                               {"GIT_WORK_TREE", caller.string()},
                               {"GIT_INDEX_FILE", (caller / ".git" / "index").string()},
                               {"GIT_OBJECT_DIRECTORY", (caller / ".git" / "objects").string()},
                               {"GIT_COMMON_DIR", (caller / ".git").string()},
                               {"GIT_NAMESPACE", "elsewhere"},
                               {"GIT_CONFIG_PARAMETERS", "'user.useconfigonly'='true'"},
                               {"GIT_CONFIG_COUNT", "1"},
                               {"GIT_CONFIG_KEY_0", "commit.gpgSign"},
                               {"GIT_CONFIG_VALUE_0", "true"}});

  dir_.write("repo/a.txt", "a\n");
  ASSERT_TRUE(run_git_strict({"-C", repo.string(), "add", "--", "."}, std::nullopt, std::nullopt));
  auto committed = run_git_strict({"-C", repo.string(), "commit", "-q", "-m", "store commit"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(committed) << committed.error().message();
  auto top = run_git_strict({"rev-parse", "--show-toplevel"}, repo, std::nullopt);
  ASSERT_TRUE(top);
  EXPECT_EQ(git_stdout_text(*top), fs::canonical(repo).string());
  auto caller_head = run_git({"rev-parse", "--verify", "-q", "HEAD"}, caller, std::nullopt);
  ASSERT_TRUE(caller_head);
  EXPECT_EQ(caller_head->code, 1) << "the caller's repository got a commit";

  // The user's own checkouts are still read with the user's configuration.
  auto signing = run_git({"config", "--get", "gpg.program"}, repo, std::nullopt, kGitTimeLimit, GitUserConfig::Read);
  ASSERT_TRUE(signing);
  EXPECT_EQ(git_stdout_text(*signing), "/bin/false");
  auto ignored = run_git({"config", "--get", "gpg.program"}, repo, std::nullopt);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->code, 1);
}

TEST(GitRunnerTexts, DurationsAndStartFailures) {
  EXPECT_EQ(git_duration_text(kGitTimeLimit), "30s");
  EXPECT_EQ(git_duration_text(std::chrono::milliseconds(250)), "0.25s");
  EXPECT_EQ(git_duration_text(std::chrono::milliseconds(10500)), "10.5s");
  testing::ScopedEnv no_path(testing::EnvOverrides{{"PATH", "/nonexistent"}});
  auto r = run_git({"--version"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GitError::Kind::Io);
}

// A work tree whose git is killed at its bound while it holds the index
// lock (a commit of every change runs its pre-commit hook holding it): the lock goes with
// the killed git, so the next commit of the tree goes through. A lock older
// than the run is someone else's and stays.
TEST_F(GitRunnerTest, ALockAKilledGitLeftInAWorkTreeGoesAndAnOlderOneStays) {
  const fs::path repo = init_repo();
  ASSERT_TRUE(run_git_strict({"commit", "-q", "--allow-empty", "-m", "first"}, repo, std::nullopt));
  const fs::path tree = dir_ / "tree";
  ASSERT_TRUE(run_git_strict({"worktree", "add", "-q", "-b", "side", tree.string()}, repo, std::nullopt));
  const fs::path git_dir = repo / ".git" / "worktrees" / "tree";
  dir_.write("hooks/pre-commit", "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(dir_ / "hooks" / "pre-commit", fs::perms::owner_all);
  const std::vector<std::string> slow_commit{"-c", "core.hooksPath=" + (dir_ / "hooks").string(), "commit", "-a", "-q",
                                             "--allow-empty", "-m", "slow"};
  // On a busy machine the bound may pass before git took the lock: each
  // try gives it longer, and whatever a try leaves must be gone.
  bool held = false;
  for (auto limit = std::chrono::milliseconds(300); !held && limit <= std::chrono::seconds(20); limit *= 2) {
    auto slow = run_git(slow_commit, tree, std::nullopt, limit);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message(), "git -c timed out after " + git_duration_text(limit));
    EXPECT_FALSE(fs::exists(git_dir / "index.lock"));
    auto log = run_git_strict({"log", "-1", "--format=%s"}, tree, std::nullopt);
    held = log.has_value();
  }
  auto next = run_git_strict({"commit", "-q", "--allow-empty", "-m", "next"}, tree, std::nullopt);
  EXPECT_TRUE(next) << next.error().message();

  // Fresh and older locks as the helper finds them after a killed run.
  const auto since = fs::file_time_type::clock::now();
  dir_.write("repo/.git/worktrees/tree/index.lock", "");
  dir_.write("repo/.git/worktrees/tree/HEAD.lock", "");
  fs::last_write_time(git_dir / "HEAD.lock", since - std::chrono::seconds(30));
  dir_.write("repo/.git/refs/heads/side.lock", "");
  dir_.write("repo/.git/refs/heads/main.lock", "");
  EXPECT_EQ(remove_killed_git_locks(tree, since),
            (std::vector<fs::path>{git_dir / "index.lock", repo / ".git" / "worktrees" / "tree" / ".." / ".." / "refs/heads/side.lock"}));
  EXPECT_TRUE(fs::exists(git_dir / "HEAD.lock"));
  EXPECT_TRUE(fs::exists(repo / ".git" / "refs/heads/main.lock"));
}

// KYT_GIT_TIME_LIMIT_MS sets the bound; anything but a positive number
// leaves the 30 s one.
TEST_F(GitRunnerTest, TheBoundIsSettableForTests) {
  const std::pair<const char*, std::chrono::milliseconds> cases[] = {
      {"250", std::chrono::milliseconds(250)}, {"", kGitTimeLimit}, {"0", kGitTimeLimit},
      {"-5", kGitTimeLimit}, {"12x", kGitTimeLimit},
  };
  for (const auto& [value, limit] : cases) {
    testing::ScopedEnv set(testing::EnvOverrides{{"KYT_GIT_TIME_LIMIT_MS", std::string(value)}});
    EXPECT_EQ(git_time_limit(), limit) << value;
  }
}

}  // namespace
}  // namespace kyt::store
