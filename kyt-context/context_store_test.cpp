/*
 * Checks the store against real git in a temporary folder: path joining, set-up on first use,
 * refused names, recovery of damaged work trees, and the retries of ensure_seed_repo. To see what
 * one step ran, a test calls take_git_log once to discard earlier calls and again after the step.
 * Failures are staged with a shell script put in place as bin/git, which spoils one chosen command
 * and hands the rest to the real git. The seed repository tests pass in their own sleep function,
 * so pauses are recorded instead of waited for.
 */
#include "kyt-context/context_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kyt-context/context_test_support.h"
#include "kyt-context/seed_repo.h"
#include "kyt-proto/endpoint_id.h"

namespace kyt::context {
namespace {

using testing::ContextTest;

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  // With the error code, a folder that cannot be opened gives an empty set instead of an
  // exception. Only one level is listed, and the set makes comparisons independent of the disk's
  // order.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Paths only join; they never touch the disk.
TEST(ContextPaths, JoinWithoutTouchingTheDisk) {
  const fs::path root = "/nowhere/tracked";
  EXPECT_EQ(agent_branch("scout"), "a-scout");
  EXPECT_EQ(project_branch("web"), "p-web");
  EXPECT_EQ(seed_git_dir(root), root / ".seed.git");
  EXPECT_EQ(live_role_path(root, "scout"), root / "agents" / "scout" / "live-role.md");
  EXPECT_EQ(live_context_path(root, "scout"), root / "agents" / "scout" / "live-context.md");
  EXPECT_EQ(project_context_path(root, "repo-one", "scout"),
            root / "projects" / "repo-one" / "scout" / "project-context.md");
}

// Run as if from a git hook of another repository, with a user who signs
// every commit: the store still works, in its own repository.
TEST_F(ContextTest, LayoutGrowsLazilyAndEnsuresAreIdempotent) {
  const fs::path caller = dir_ / "caller";
  fs::create_directories(caller);
  git({"init", "-q", caller.string()});
  // /bin/false as the signing program makes any signed commit fail, so a store that heeded this
  // user setting could not even make its seed commit.
  dir_.write("gitconfig", "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = /bin/false\n");
  // Git sets such variables for hooks, and they override the repository git would find by itself.
  // If the store's git calls inherited them, its branches and commits would land in `caller`.
  kyt::testing::ScopedEnv hook_env({{"GIT_DIR", (caller / ".git").string()},
                                    {"GIT_WORK_TREE", caller.string()},
                                    {"GIT_CONFIG_GLOBAL", (dir_ / "gitconfig").string()}});

  const ContextStore store = open_store();
  EXPECT_EQ(store.seed, root() / ".seed.git");
  EXPECT_EQ(entries(root()), (std::set<std::string>{".seed.git"}));
  // These come from the store's own set-up: the first keeps git from changing line endings, the
  // second makes work tree links relative, so they hold when the whole root is moved.
  EXPECT_EQ(git({"-C", store.seed.string(), "config", "core.autocrlf"}), "false");
  EXPECT_EQ(git({"-C", store.seed.string(), "config", "worktree.useRelativePaths"}), "true");

  auto live = ensure_live_context(store, "scout");
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(*live, root() / "agents" / "scout" / "live-context.md");
  EXPECT_FALSE(fs::exists(*live));
  EXPECT_TRUE(fs::exists(root() / "agents" / "scout" / ".git"));
  // The empty first field means the commit has no parent, and the single line that it is the only
  // one: each context branch starts its own history.
  EXPECT_EQ(git({"-C", store.seed.string(), "log", "--format=%P|%T|%s", "a-scout"}),
            "|4b825dc642cb6eb9a060e54bf8d69288fbee4904|seed a-scout");
  // Discards the calls made so far, so the check below sees just what ensure_live_role runs.
  take_git_log();
  auto role = ensure_live_role(store, "scout");
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, root() / "agents" / "scout" / "live-role.md");
  EXPECT_TRUE(take_git_log().empty()) << "a set-up work tree needs no git";

  auto project = ensure_project_context(store, "repo-one", "scout");
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_EQ(*project, root() / "projects" / "repo-one" / "scout" / "project-context.md");
  EXPECT_TRUE(fs::is_directory(project->parent_path()));
  EXPECT_FALSE(fs::exists(*project));

  // Nothing changed: no commit. A changed file: one commit, its id answered.
  auto none = commit_agent_context(store, "scout", "nothing");
  // The ensures above gave out paths without writing the files, so there is nothing to stage.
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);
  write(*live, "# live\n");
  auto made = commit_agent_context(store, "scout", "live context");
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(made->has_value());
  EXPECT_EQ(**made, git({"-C", store.seed.string(), "rev-parse", "a-scout"}));
  // The author is the store's own name, not the user's. %s prints just the subject, so the machine
  // trailer that the commit adds to the message does not show here.
  EXPECT_EQ(git({"-C", store.seed.string(), "log", "-1", "--format=%s|%an", "a-scout"}), "live context|kyt-core");
  write(*project, "# project\n");
  auto project_commit = commit_project_context(store, "repo-one", "project context");
  ASSERT_TRUE(project_commit && project_commit->has_value());
  EXPECT_EQ(git({"-C", store.seed.string(), "ls-tree", "-r", "--name-only", "p-repo-one"}),
            "scout/project-context.md");
  // --all counts commits on every ref, so a stray branch would show up too, not just a commit on
  // the current one.
  EXPECT_EQ(git({"rev-list", "--all", "--count"}, caller), "0") << "the caller's repository was written";
}

TEST_F(ContextTest, BadNamesAreRefusedBeforeAnyGitOrFileAccess) {
  const ContextStore store = open_store();
  const std::set<std::string> before = entries(root());
  take_git_log();
  struct Case {
    std::string name, text;
  };
  std::vector<Case> cases;
  for (std::string name : std::vector<std::string>{"a:b", "a@b", "a/b", "a b", "", "..", std::string(65, 'x')}) {
    // The expected text is taken from the rule itself, so the test proves that the text is passed
    // on unchanged, not how it is worded. Each name in the list has to be one the rule refuses, or
    // there is no error to read.
    cases.push_back({name, proto::validate_endpoint_id(name).error().message()});
  }
  for (const Case& c : cases) {
    // The project call takes two names, so the bad one is tried in each position beside a valid
    // partner; checking just the key would let the last call through.
    const std::vector<ContextResult<fs::path>> ensured = {
        ensure_live_role(store, c.name), ensure_live_context(store, c.name),
        ensure_project_context(store, c.name, "scout"), ensure_project_context(store, "web", c.name)};
    for (const auto& r : ensured) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, ContextErrc::InvalidInput);
      EXPECT_EQ(r.error().message(), c.text);
    }
    EXPECT_EQ(commit_agent_context(store, c.name, "m").error(), ContextError::make(ContextErrc::InvalidInput, c.text));
    EXPECT_EQ(commit_project_context(store, c.name, "m").error(),
              ContextError::make(ContextErrc::InvalidInput, c.text));
  }
  EXPECT_TRUE(take_git_log().empty());
  // Set-up would add "agents" or "projects" at the top level, so comparing that one level is
  // enough to show nothing was made.
  EXPECT_EQ(entries(root()), before);
}

// A work tree deleted by hand comes back with the next ensure (git still has
// it registered); a folder that still holds files is never deleted.
TEST_F(ContextTest, DeletedWorkTreeIsSetUpAgain) {
  const ContextStore store = open_store();
  ASSERT_TRUE(ensure_live_context(store, "scout"));
  // The folder goes but the seed repository keeps its registration of the work tree, so a plain
  // new add would meet a path git still considers taken.
  fs::remove_all(root() / "agents" / "scout");
  auto again = ensure_live_context(store, "scout");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(fs::exists(root() / "agents" / "scout" / ".git"));

  // Nothing was committed on this branch, so without ".git" the folder would be empty. The note is
  // what turns it into a folder with files of unknown origin, which ensure has to refuse.
  fs::remove(root() / "agents" / "scout" / ".git");
  write(root() / "agents" / "scout" / "notes.md", "keep me\n");
  auto refused = ensure_live_context(store, "scout");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ContextErrc::AlreadyExists);
  EXPECT_NE(refused.error().message().find("holds files but is not set up as the work tree of a-scout"),
            std::string::npos)
      << refused.error().message();
  EXPECT_EQ(read(root() / "agents" / "scout" / "notes.md"), "keep me\n");
}

// A work-tree add killed partway (as at its time limit) leaves ".git" and a
// registration whose HEAD names no commit: the next try sets it up afresh.
TEST_F(ContextTest, WorkTreeAddCutOffPartwayIsSetUpAgain) {
  const ContextStore store = open_store();
  const std::string seed = store.seed.string();
  // Marks that the fake git has already struck. The first "worktree add" creates it, runs the real
  // command, overwrites the registration's HEAD with forty zeros and kills itself; later adds find
  // the marker and go straight to the real git. The retry therefore happens inside the one ensure
  // call below.
  const fs::path once = dir_ / "cut-off";
  dir_.write("bin/git", "#!/bin/sh\ncase \"$*\" in *'worktree add'*) if [ ! -e '" + once.string() + "' ]; then : > '" +
                            once.string() + "'; " + testing::real_git() + " \"$@\"; printf '%040d\\n' 0 > '" + seed +
                            "/worktrees/scout/HEAD'; kill -9 $$; fi;; esac\nexec " + testing::real_git() + " \"$@\"\n");
  auto live = ensure_live_context(store, "scout");
  ASSERT_TRUE(live) << live.error().message();
  // Proves that the cut-off really took place; otherwise the test would pass on an ordinary first
  // set-up.
  ASSERT_TRUE(fs::exists(once));
  EXPECT_EQ(git({"-C", seed, "fsck", "--no-progress", "--no-dangling"}), "");
  const std::string worktrees = git({"-C", seed, "worktree", "list", "--porcelain"});
  // The list has one line for the bare seed and one for scout, and the helper drops the final
  // newline, which leaves one. A leftover registration would add a third line and so a second
  // newline.
  EXPECT_EQ(std::ranges::count(git({"-C", seed, "worktree", "list"}), '\n'), 1) << worktrees;
  EXPECT_NE(worktrees.find("branch refs/heads/a-scout"), std::string::npos) << worktrees;
  write(*live, "after\n");
  EXPECT_TRUE(ok(commit_agent_context(store, "scout", "after the cut-off add")));
}

class SeedRepoTest : public ContextTest {
 protected:
  std::vector<std::chrono::milliseconds> pauses;
  // The returned function writes to this fixture's `pauses`, so it must not be used after the test
  // ends.
  SeedSleep record() {
    return [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
  // A repository whose HEAD is gone, so ensure_seed_repo initialises again.
  fs::path headless_repo() {
    // Without HEAD git does not accept the folder as a repository, yet its config file stays, so a
    // test can plant a lock or broken text for the next init to run into.
    const fs::path seed = dir_ / "seed.git";
    git({"init", "-q", "--bare", seed.string()});
    fs::remove(seed / "HEAD");
    return seed;
  }
};

TEST_F(SeedRepoTest, AnExistingRepositoryIsUsedUnchanged) {
  const fs::path seed = dir_ / "seed.git";
  git({"init", "-q", "--bare", seed.string()});
  // The opposite of what set-up writes, so a set-up run on an existing repository would show as
  // "false".
  git({"-C", seed.string(), "config", "core.autocrlf", "true"});
  auto r = ensure_seed_repo(seed, record());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, seed);
  EXPECT_EQ(git({"-C", seed.string(), "config", "core.autocrlf"}), "true");
  EXPECT_TRUE(pauses.empty());
}

TEST_F(SeedRepoTest, LockedConfigIsRetriedWithGrowingPauses) {
  const fs::path seed = headless_repo();
  // Git creates this file while it changes the config and refuses to start when it exists, so an
  // empty one is enough to act as another process at work.
  write(seed / "config.lock", "");
  auto r = ensure_seed_repo(seed, [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    // Runs between tries, in place of the sleep. Pauses of 15, 30 and 45 ms follow three refused
    // tries; the lock goes during the third, so the next try succeeds and no 60 ms pause is
    // recorded.
    if (pauses.size() == 3) fs::remove(seed / "config.lock");
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(15), std::chrono::milliseconds(30),
                                                            std::chrono::milliseconds(45)}));
  EXPECT_EQ(git({"-C", seed.string(), "config", "core.autocrlf"}), "false");
}

// A refusal that is not about the config lock (here from a git that rejects
// the key) is not retried.
TEST_F(SeedRepoTest, OtherConfigFailuresEndAtOnce) {
  const fs::path seed = headless_repo();
  // Only a command ending in this exact setting is refused; init and the others reach the real
  // git. The failure is therefore pinned to one step, and its stderr text should reappear in the
  // error.
  dir_.write("bin/git", "#!/bin/sh\ncase \"$*\" in *'config core.autocrlf false') echo 'error: invalid key: core.autocrlf' >&2; "
                        "exit 1;; esac\nexec " + testing::real_git() + " \"$@\"\n");
  auto r = ensure_seed_repo(seed, record());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ContextErrc::Other);
  EXPECT_EQ(r.error().message(), "git config core.autocrlf false failed (exit code 1): error: invalid key: core.autocrlf");
  EXPECT_TRUE(pauses.empty());
}

TEST_F(SeedRepoTest, InitThatNeverProducesARepositoryGivesUp) {
  const fs::path seed = headless_repo();
  // An unclosed section header makes the config unreadable to git, so each init fails in the same
  // way and no number of retries helps.
  write(seed / "config", "[core\nbroken");
  auto r = ensure_seed_repo(seed, record());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("git init --bare did not produce a repo after 20 attempts: git init --bare "))
      << r.error().message();
  // Each of the 20 attempts is followed by a pause, the last one included. From 10 ms to 200 ms
  // fits a step of 10 ms per attempt (20 x 10 = 200), which would add up to 2.1 seconds if really
  // slept.
  ASSERT_EQ(pauses.size(), 20u);
  EXPECT_EQ(pauses.front(), std::chrono::milliseconds(10));
  EXPECT_EQ(pauses.back(), std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace kyt::context
