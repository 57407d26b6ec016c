/*
 * Checks the text rule of normalize_project_key with a table, then runs project_identity and
 * project_key on real folders and git repositories in a temporary tree. The fixture sets git's
 * environment before a test body starts, and a test that needs other settings lays a second
 * ScopedEnv over it for its own scope. Between them the tests walk the sources in order: the
 * origin remote, the top of the work tree, the folder's own name, and last the fixed unnamed key.
 */
#include "kyt-context/project_identity.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kyt-context/git_runner.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(NormalizeProjectKey, Table) {
  struct Case {
    std::string text, key;
  };
  // Every run of other characters gives one '-', and none is left at either end:
  // "Host:22/team/widget/" becomes "host-22-team-widget". Only one ".git" goes, in either letter
  // case, so "x.git.git" leaves "x.git" and then "x-git". The seven bytes between "caf" and "bar",
  // hyphens included, are a single run.
  const Case cases[] = {
      {"Proto://Host/Team/Widget.git", "host-team-widget"},
      {"Proto://Host:22/team/widget/", "host-22-team-widget"},
      {"PROTO://Host/Team/My_App.GIT", "host-team-my-app"},
      {"user@Host:Team/Widget.git", "host-team-widget"},
      {"  --A..b--  ", "a-b"},
      {"ab.git", "ab"},
      {"x.git.git", "x-git"},
      {".git", ""},
      {"://", ""},
      {"caf\xc3\xa9-\xe2\x82\xac-bar", "caf-bar"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_project_key(c.text), c.key) << c.text;
}

// Folders in a temporary tree, with git isolated from the user's settings.
class ProjectIdentityTest : public ::testing::Test {
 protected:
  // The ceiling stops git's upward search at the temporary folder, so a repository that happens to
  // enclose it cannot answer for a plain folder in a test.
  ProjectIdentityTest()
      : env_({{"HOME", dir_.path().string()},
              {"GIT_CONFIG_NOSYSTEM", "1"},
              {"GIT_CONFIG_GLOBAL", (dir_ / "gitconfig").string()},
              {"GIT_CEILING_DIRECTORIES", dir_.path().string()}}) {}

  // The expectations here do not stop the test: the path is returned even when a git command
  // failed. Adding a remote only writes configuration, so the made-up hosts are not contacted.
  fs::path repo(const std::string& name, std::optional<std::string> origin) {
    const fs::path p = dir_ / name;
    fs::create_directories(p / "sub" / "deeper");
    EXPECT_TRUE(run_git_strict({"init", "-q"}, p, std::nullopt));
    if (origin) {
      EXPECT_TRUE(run_git_strict({"remote", "add", "origin", *origin}, p, std::nullopt));
    }
    return p;
  }

  // Declared before env_, whose initializer reads its path; members are built in declaration
  // order.
  TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(ProjectIdentityTest, RemoteOriginGivesKeyAndName) {
  struct Case {
    std::string remote;
    ProjectIdentity want;
  };
  // Key and name differ in treatment: "My_App.GIT" loses its ending in the key but keeps it in the
  // name. "Host:" has no path to take a name from, and the name expected is the key itself.
  const Case cases[] = {
      {"Proto://Host/Team/Widget.git", {"host-team-widget", "Widget"}},
      {"user@Host:Team/Widget.git", {"host-team-widget", "Widget"}},
      {"Proto://Host:22/team/widget/", {"host-22-team-widget", "widget"}},
      {"PROTO://Host/Team/My_App.GIT", {"host-team-my-app", "My_App.GIT"}},
      {"Host:", {"host", "host"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path r = repo("r" + std::to_string(n++), c.remote);
    // Asked two levels below the top, so the remote has to be found from inside the work tree.
    EXPECT_EQ(project_identity(r / "sub" / "deeper"), c.want) << c.remote;
  }
  EXPECT_EQ(project_key(repo("again", "https://Host/Team/Widget")), "host-team-widget");
}

TEST_F(ProjectIdentityTest, WorkTreeTopThenFolderName) {
  const fs::path r = repo("My Repo", std::nullopt);
  EXPECT_EQ(project_identity(r / "sub"), (ProjectIdentity{"my-repo", "My Repo"}));
  // A remote that normalizes to nothing falls through to the work tree.
  const fs::path odd = repo("Odd_One", "://");
  EXPECT_EQ(project_identity(odd), (ProjectIdentity{"odd-one", "Odd_One"}));

  fs::create_directories(dir_ / "Notes_2024");
  EXPECT_EQ(project_identity(dir_ / "Notes_2024"), (ProjectIdentity{"notes-2024", "Notes_2024"}));
  fs::create_directories(dir_ / "___");
  EXPECT_EQ(project_identity(dir_ / "___"), (ProjectIdentity{"unnamed-project", "unnamed-project"}));
  // The folder need not exist: its last path component is enough for a name.
  EXPECT_EQ(project_identity(dir_ / "not-there" / "Ghost"), (ProjectIdentity{"ghost", "Ghost"}));
}

// The user's own configuration applies to their checkouts (a short remote
// name expanded by insteadOf), while a repository named by an inherited
// GIT_DIR does not stand in for the folder asked about.
TEST_F(ProjectIdentityTest, UserConfigurationCountsButNotTheCallersRepository) {
  dir_.write("gitconfig", "[url \"https://host/team/\"]\n\tinsteadOf = team:\n");
  const fs::path r = repo("short", "team:widget.git");
  const fs::path other = repo("other", "https://elsewhere/x/other.git");
  // Set only after both repositories are built, so it cannot disturb their making. Were it
  // followed, the key would be "elsewhere-x-other".
  testing::ScopedEnv hook_env(testing::EnvOverrides{{"GIT_DIR", (other / ".git").string()}});
  EXPECT_EQ(project_identity(r), (ProjectIdentity{"host-team-widget", "widget"}));
}

// The repository's own files are read in the plain case and git is asked
// otherwise: either way the answer is git's.
TEST_F(ProjectIdentityTest, RepositoryFilesGiveGitsAnswer) {
  struct Case {
    std::string name;
    std::string config;  // appended to .git/config
    ProjectIdentity want;
  };
  // Covers what git's configuration syntax allows: section and key names in either case, trailing
  // blanks, quotes, and a rewrite rule in the same file. Of two urls the first counts, and a
  // remote with another name leaves the folder name to decide.
  const Case cases[] = {
      {"upper", "[Remote \"origin\"]\n\tURL = https://host/t/Upper.git\n", {"host-t-upper", "Upper"}},
      {"comment", "# a note\n[remote \"origin\"]\n  url = https://host/t/c.git  \n\tfetch = x\n", {"host-t-c", "c"}},
      {"quoted", "[remote \"origin\"]\n\turl = \"https://host/t/q.git\"\n", {"host-t-q", "q"}},
      {"two", "[remote \"origin\"]\n\turl = https://host/t/one.git\n\turl = https://host/t/two.git\n",
       {"host-t-one", "one"}},
      {"other", "[remote \"upstream\"]\n\turl = https://host/t/up.git\n", {"other", "other"}},
      {"rewritten", "[url \"https://host/long/\"]\n\tinsteadOf = short:\n[remote \"origin\"]\n\turl = short:w.git\n",
       {"host-long-w", "w"}},
  };
  for (const Case& c : cases) {
    const fs::path r = repo(c.name, std::nullopt);
    // Appended, so that the settings git init wrote stay and the folder remains a repository.
    std::ofstream(r / ".git" / "config", std::ios::app) << c.config;
    EXPECT_EQ(project_identity(r), c.want) << c.name;
  }
  // A work tree reached through a link is named by its real folder.
  const fs::path real = repo("Real_Top", std::nullopt);
  fs::create_directory_symlink(real, dir_ / "link");
  EXPECT_EQ(project_identity(dir_ / "link"), (ProjectIdentity{"real-top", "Real_Top"}));
}

TEST_F(ProjectIdentityTest, WithoutGitOnlyTheFolderNameCounts) {
  const fs::path r = repo("Real-Name", "https://host/x/y.git");
  // Replaced after repo(), which itself needs git. The answer is then "sub", neither the remote
  // nor the top folder "Real-Name".
  testing::ScopedEnv no_git(testing::EnvOverrides{{"PATH", "/nonexistent"}});
  EXPECT_EQ(project_identity(r / "sub"), (ProjectIdentity{"sub", "sub"}));
}

}  // namespace
}  // namespace kyt::store
