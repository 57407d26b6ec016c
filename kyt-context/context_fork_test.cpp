#include "kyt-context/context_fork.h"

#include <gtest/gtest.h>

#include "kyt-context/context_test_support.h"

namespace kyt::context {
namespace {

using testing::ContextTest;
using testing::done;
using testing::ok;

class ForkTest : public ContextTest {
 protected:
  ForkTest() : store(open_store()) {}

  // Writes the agent's live files and commits them.
  void agent(std::string_view id, std::string_view live, std::string_view role) {
    write(ok(ensure_live_context(store, id)), live);
    write(ok(ensure_live_role(store, id)), role);
    ASSERT_TRUE(ok(commit_agent_context(store, id, "agent")));
  }
  // Writes the agent's project context, committed or not.
  fs::path project(std::string_view key, std::string_view id, std::string_view text, bool commit = true) {
    const fs::path p = ok(ensure_project_context(store, key, id));
    write(p, text);
    if (commit) {
      EXPECT_TRUE(ok(commit_project_context(store, key, "project")));
    }
    return p;
  }
  std::string last_message(const std::string& branch) {
    return git({"-C", store.seed.string(), "log", "-1", "--format=%s", branch});
  }
  std::string commit_count(const std::string& branch) {
    return git({"-C", store.seed.string(), "rev-list", "--count", branch});
  }
  bool branch(const std::string& name) { return ok(git_branch_exists(store, name)); }

  ContextStore store;
};

TEST_F(ForkTest, ForkCopiesCommittedLiveContextAndProjectFiles) {
  agent("scout", "live \xff text\n", "role\n");
  write(root() / "agents" / "scout" / "live-context.md", "uncommitted draft\n");
  project("repo-one", "scout", "project \xfe\n", false);
  project("other", "someone", "theirs\n");
  const std::string other_commits = commit_count("p-other");

  ASSERT_TRUE(done(fork_agent_context(store, "scout", "scribe")));
  EXPECT_EQ(read(root() / "agents" / "scribe" / "live-context.md"), "live \xef\xbf\xbd text\n");
  EXPECT_FALSE(fs::exists(root() / "agents" / "scribe" / "live-role.md"));
  EXPECT_EQ(last_message("a-scribe"), "fork of scout (one-time copy)");
  EXPECT_EQ(read(root() / "projects" / "repo-one" / "scribe" / "project-context.md"), "project \xef\xbf\xbd\n");
  EXPECT_EQ(last_message("p-repo-one"), "fork of scout -> scribe");
  EXPECT_EQ(commit_count("p-other"), other_commits);

  auto again = fork_agent_context(store, "scout", "scribe");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ContextError::make(ContextErrc::AlreadyExists, "context branch already exists: a-scribe"));

  // No committed live context (or no branch at all): only projects are copied.
  ASSERT_TRUE(ensure_live_context(store, "lone"));
  write(root() / "agents" / "lone" / "live-context.md", "never committed\n");
  project("repo-one", "lone", "lone's\n");
  project("repo-one", "ghost", "ghost's\n");
  ASSERT_TRUE(fork_agent_context(store, "lone", "lone2"));
  ASSERT_TRUE(fork_agent_context(store, "ghost", "ghost2"));
  EXPECT_FALSE(branch("a-lone2"));
  EXPECT_FALSE(branch("a-ghost2"));
  EXPECT_EQ(read(root() / "projects" / "repo-one" / "lone2" / "project-context.md"), "lone's\n");
  EXPECT_EQ(read(root() / "projects" / "repo-one" / "ghost2" / "project-context.md"), "ghost's\n");
}

// An id may begin with "-" (never read as an option); untracked and changed
// files go too; a work tree deleted by hand does not block the purge.
TEST_F(ForkTest, PurgeRemovesEverythingOfTheAgent) {
  agent("-n", "live\n", "role\n");
  project("repo-one", "-n", "committed\n");
  write(root() / "projects" / "repo-one" / "-n" / "project-context.md", "changed\n");
  write(root() / "projects" / "repo-one" / "-n" / "scratch.md", "untracked\n");
  project("repo-one", "keeper", "stays\n");
  ASSERT_TRUE(ok(ensure_project_context(store, "repo-two", "-n")).parent_path() != fs::path());

  ASSERT_TRUE(done(purge_agent_context(store, "-n")));
  EXPECT_FALSE(branch("a--n"));
  EXPECT_FALSE(fs::exists(root() / "agents" / "-n"));
  EXPECT_FALSE(fs::exists(root() / "projects" / "repo-one" / "-n"));
  EXPECT_FALSE(fs::exists(root() / "projects" / "repo-two" / "-n"));
  EXPECT_EQ(last_message("p-repo-one"), "remove -n (fork source deleted)");
  EXPECT_EQ(git({"-C", store.seed.string(), "ls-tree", "-r", "--name-only", "p-repo-one"}),
            "keeper/project-context.md");
  EXPECT_EQ(git({"status", "--porcelain"}, root() / "projects" / "repo-one"), "");

  agent("scout", "live\n", "role\n");
  fs::remove_all(root() / "agents" / "scout");
  ASSERT_TRUE(done(purge_agent_context(store, "scout")));
  EXPECT_FALSE(branch("a-scout"));

  // No branch: no work tree or branch command, projects without the id untouched.
  const std::string commits = commit_count("p-repo-one");
  take_git_log();
  ASSERT_TRUE(done(purge_agent_context(store, "nobody")));
  for (const std::string& call : take_git_log()) EXPECT_NE(call.find(" show-ref "), std::string::npos) << call;
  EXPECT_EQ(commit_count("p-repo-one"), commits);
}

// Projects that cannot be listed may hold the id: a fork, purge or rename
// fails by name before it changes anything.
TEST_F(ForkTest, ProjectsThatCannotBeListedFailTheStepBeforeAnyChange) {
  agent("scout", "live\n", "role\n");
  project("repo-one", "scout", "committed\n");
  const fs::path projects = root() / "projects";
  fs::rename(projects, root() / "projects.kept");
  fs::create_directory_symlink("projects", projects);  // cannot be opened, as EACCES would
  const ContextError why = ContextError::make(
      ContextErrc::Io, "cannot read " + projects.string() + ": Too many levels of symbolic links");
  EXPECT_EQ(fork_agent_context(store, "scout", "scribe").error(), why);
  EXPECT_EQ(purge_agent_context(store, "scout").error(), why);
  EXPECT_EQ(rename_agent_context(store, "scout", "ranger").error(), why);
  EXPECT_TRUE(branch("a-scout"));
  EXPECT_FALSE(branch("a-scribe"));
  EXPECT_FALSE(branch("a-ranger"));
  EXPECT_TRUE(fs::exists(root() / "agents" / "scout"));
}

TEST_F(ForkTest, RenameMovesWorkTreeBranchAndProjectFolders) {
  agent("scout", "live\n", "role\n");
  const std::string tip = git({"-C", store.seed.string(), "rev-parse", "a-scout"});
  project("repo-one", "scout", "mine\n");
  // A folder holding only an uncommitted file is renamed too.
  project("repo-two", "scout", "draft\n", false);

  ASSERT_TRUE(done(rename_agent_context(store, "scout", "ranger")));
  EXPECT_FALSE(branch("a-scout"));
  EXPECT_EQ(git({"-C", store.seed.string(), "rev-parse", "a-ranger"}), tip);
  EXPECT_FALSE(fs::exists(root() / "agents" / "scout"));
  EXPECT_EQ(read(root() / "agents" / "ranger" / "live-context.md"), "live\n");
  EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "HEAD"}, root() / "agents" / "ranger"), "a-ranger");
  EXPECT_EQ(last_message("p-repo-one"), "rename scout -> ranger");
  EXPECT_EQ(git({"-C", store.seed.string(), "ls-tree", "-r", "--name-only", "p-repo-one"}),
            "ranger/project-context.md");
  EXPECT_EQ(last_message("p-repo-two"), "rename scout -> ranger");
  EXPECT_EQ(read(root() / "projects" / "repo-two" / "ranger" / "project-context.md"), "draft\n");

  agent("other", "x\n", "y\n");
  auto taken = rename_agent_context(store, "other", "ranger");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), ContextError::make(ContextErrc::AlreadyExists, "context branch already exists: a-ranger"));

  // A work tree deleted by hand: the branch is still renamed.
  fs::remove_all(root() / "agents" / "other");
  ASSERT_TRUE(done(rename_agent_context(store, "other", "other2")));
  EXPECT_TRUE(branch("a-other2"));
  ASSERT_TRUE(ensure_live_context(store, "other2"));
  EXPECT_EQ(read(root() / "agents" / "other2" / "live-context.md"), "x\n");

  // A project that already holds the new id's folder is never nested into.
  project("repo-one", "ghost", "g\n");
  project("repo-one", "ghost2", "g2\n");
  auto nested = rename_agent_context(store, "ghost", "ghost2");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().code, ContextErrc::AlreadyExists);
  EXPECT_EQ(read(root() / "projects" / "repo-one" / "ghost" / "project-context.md"), "g\n");

  // Nor is a folder standing where the new work tree goes: nothing moves.
  agent("lead", "l\n", "r\n");
  fs::create_directories(root() / "agents" / "chief" / "stray");
  auto blocked = rename_agent_context(store, "lead", "chief");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), ContextError::make(ContextErrc::AlreadyExists,
                                                "context folder already exists: " + (root() / "agents" / "chief").string()));
  EXPECT_TRUE(branch("a-lead"));
  EXPECT_EQ(read(root() / "agents" / "lead" / "live-context.md"), "l\n");
}

// A purge or rename of an agent whose folder is a link to another's tree
// is refused and touches neither; a project folder made a link to another
// project's tree is passed over, so that project's branch gets no commit;
// and another agent whose folder is away meanwhile keeps its registration.
TEST_F(ForkTest, PurgeAndRenameNeverActThroughALinkOrDropAnotherAgentsRegistration) {
  agent("scout", "live\n", "role\n");
  agent("zz", "zz live\n", "zz role\n");
  agent("away", "away live\n", "away role\n");
  project("repo-one", "scout", "mine\n");
  project("repo-two", "zz", "theirs\n");
  const fs::path aside = dir_ / "scout-aside";
  fs::rename(root() / "agents" / "scout", aside);
  fs::create_directory_symlink(root() / "agents" / "zz", root() / "agents" / "scout");
  for (const bool purge : {true, false}) {
    SCOPED_TRACE(purge);
    auto refused = purge ? purge_agent_context(store, "scout") : rename_agent_context(store, "scout", "ranger");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("is a symbolic link"), std::string::npos) << refused.error().message();
    EXPECT_TRUE(branch("a-scout"));
    EXPECT_EQ(read(root() / "agents" / "zz" / "live-context.md"), "zz live\n");
    EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "HEAD"}, root() / "agents" / "zz"), "a-zz");
  }
  fs::remove(root() / "agents" / "scout");
  fs::rename(aside, root() / "agents" / "scout");

  const fs::path repo_two = root() / "projects" / "repo-two";
  fs::rename(repo_two, dir_ / "repo-two");
  fs::create_directory_symlink(root() / "projects" / "repo-one", repo_two);
  fs::rename(root() / "agents" / "away", dir_ / "away");
  const std::string one = commit_count("p-repo-one");
  ASSERT_TRUE(done(purge_agent_context(store, "zz")));
  EXPECT_EQ(commit_count("p-repo-one"), one);
  EXPECT_EQ(read(root() / "projects" / "repo-one" / "scout" / "project-context.md"), "mine\n");
  EXPECT_TRUE(fs::exists(store.seed / "worktrees" / "away"));
  fs::rename(dir_ / "away", root() / "agents" / "away");
  write(ok(ensure_live_context(store, "away")), "away again\n");
  EXPECT_TRUE(ok(commit_agent_context(store, "away", "back")));
}

}  // namespace
}  // namespace kyt::context
