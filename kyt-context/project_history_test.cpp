// The projects an endpoint worked in, from its session log and info.json.
#include "kyt-context/project_history.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "kyt-store/data_home_paths.h"
#include "kyt-store/session_log.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::context {
namespace {

namespace fs = std::filesystem;

TEST(ProjectHistory, NewestFolderFirstEachProjectOncePerchFoldersLeftOut) {
  kyt::testing::TempDir dir;
  // GIT_CEILING_DIRECTORIES keeps git from finding a repository above the temporary folder, so the
  // projects here take their names from the folders themselves.
  kyt::testing::ScopedEnv env({{"KYT_HOME", (dir / "home").string()}, {"GIT_CEILING_DIRECTORIES", dir.path().string()}});
  const fs::path perch = store::perch_dir("ag");
  fs::create_directories(perch);
  for (const char* name : {"Alpha", "Beta", "alpha"}) fs::create_directories(dir / "work" / name);
  // ASSERT_TRUE returns only from the lambda, so a failed append marks the test as failed but does
  // not stop it.
  auto log = [&](const std::string& sid, const fs::path& cwd) {
    store::SessionEntry e;
    e.ts = "t";
    e.session_id = sid;
    e.cwd = cwd.string();
    ASSERT_TRUE(store::append_session_entry(perch, e));
  };
  // Nothing is logged and no context store exists yet, so both sources are empty.
  EXPECT_EQ(latest_project("ag", perch, std::nullopt), std::nullopt);

  log("s1", dir / "work" / "Alpha");
  log("s2", dir / "work" / "Beta");
  log("s3", perch);                    // a perch folder, not a project
  log("s4", dir / "work" / "alpha");   // the same key as Alpha
  // Gamma is never created; its identity comes from the path text alone. As the info.json folder
  // it ranks after the logged ones.
  auto history = load_project_history("ag", perch, (dir / "work" / "Gamma").string());
  ASSERT_EQ(history.size(), 3u);
  // s4 is met before s1 and both give the key "alpha", so the entry carries the path and name of
  // s4.
  EXPECT_EQ(history[0], (ProjectHistoryEntry{"alpha", (dir / "work" / "alpha").string(), "alpha"}));
  EXPECT_EQ(history[1], (ProjectHistoryEntry{"beta", (dir / "work" / "Beta").string(), "Beta"}));
  EXPECT_EQ(history[2].key, "gamma");
  EXPECT_EQ(latest_project("ag", perch, std::nullopt), history[0]);

  EXPECT_TRUE(path_is_under("/a/b/", "/a"));
  EXPECT_TRUE(path_is_under("/a", "/a/"));
  EXPECT_FALSE(path_is_under("/ab", "/a"));
  EXPECT_FALSE(path_is_under("/a", ""));
}


// Runs git with `args`; fails the test when it does not exit 0.
void git(const std::vector<std::string>& args) {
  // Each argument is wrapped in single quotes for the shell, so none may contain one itself.
  std::string line = "git";
  for (const std::string& a : args) line += " '" + a + "'";
  ASSERT_EQ(std::system((line + " >/dev/null 2>&1").c_str()), 0) << line;
}

TEST(ProjectHistory, ContextStoreBranchesComeAfterFoldersOnce) {
  kyt::testing::TempDir dir;
  kyt::testing::ScopedEnv env({{"KYT_HOME", (dir / "home").string()},
                          {"GIT_CEILING_DIRECTORIES", dir.path().string()},
                          {"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"},
                          {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@t"}});
  // This must be the folder that seed_git_dir() gives for the tracked folder, or the loader finds
  // no branches.
  const fs::path seed = store::tracked_dir() / ".seed.git";
  const fs::path work = dir / "scratch";
  git({"init", "-q", "--bare", seed.string()});
  git({"init", "-q", work.string()});
  // Each branch is pushed from its own commit holding the listed files.
  int day = 0;
  auto branch = [&](const std::string& name, const std::vector<std::string>& files) {
    // Each call commits one day later, from 2020-01-01 on, which fixes the recency order however
    // fast the test runs. The single digit allows at most nine calls.
    const std::string date = "2020-01-0" + std::to_string(++day) + "T00:00:00Z";
    ::setenv("GIT_COMMITTER_DATE", date.c_str(), 1);
    // An orphan checkout starts without a parent but keeps the previous branch's index and files,
    // so they are removed next; --ignore-unmatch lets the first call pass with nothing to remove.
    git({"-C", work.string(), "checkout", "-q", "--orphan", name});
    git({"-C", work.string(), "rm", "-rfq", "--ignore-unmatch", "."});
    for (const std::string& f : files) {
      fs::create_directories((work / f).parent_path());
      std::ofstream(work / f) << "x";
    }
    git({"-C", work.string(), "add", "-A"});
    git({"-C", work.string(), "commit", "-qm", name});
    git({"-C", work.string(), "push", "-q", seed.string(), name});
  };
  branch("p-web", {"ag/project-context.md"});
  branch("p-beta", {"ag/project-context.md", "other/project-context.md"});
  // The last three must not show up for "ag": p-none lacks its file, x-ag lacks the prefix, and
  // "p-" leaves no key.
  branch("p-none", {"other/project-context.md"});
  branch("x-ag", {"ag/project-context.md"});
  branch("p-", {"ag/project-context.md"});
  ::unsetenv("GIT_COMMITTER_DATE");

  const fs::path perch = store::perch_dir("ag");
  fs::create_directories(perch);
  // The folder name gives the key "beta", the same as the branch p-beta.
  fs::create_directories(dir / "w" / "beta");
  store::SessionEntry e;
  e.ts = "t";
  e.session_id = "s";
  e.cwd = (dir / "w" / "beta").string();
  ASSERT_TRUE(store::append_session_entry(perch, e));

  ProjectHistoryLoader loader;
  const auto history = loader.history("ag", perch, std::nullopt);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].key, "beta");  // from the session; the branch adds nothing more
  EXPECT_EQ(history[1], (ProjectHistoryEntry{"web", "", "web"}));
  // The same loader answers for another endpoint from the branch index it already holds. p-none
  // was committed on day 3 and p-beta on day 2, so "none" comes first.
  EXPECT_EQ(loader.history("other", store::perch_dir("other"), std::nullopt),
            (std::vector<ProjectHistoryEntry>{{"none", "", "none"}, {"beta", "", "beta"}}));
  EXPECT_EQ(latest_project("nobody", store::perch_dir("nobody"), std::nullopt), std::nullopt);
}

TEST(SessionLedger, NewestSixtyFourOutsideThePerchTree) {
  kyt::testing::TempDir dir;
  kyt::testing::ScopedEnv env({{"KYT_HOME", (dir / "home").string()}, {"GIT_CEILING_DIRECTORIES", dir.path().string()}});
  const fs::path perch = store::perch_dir("ag");
  fs::create_directories(perch);
  fs::create_directories(dir / "w" / "proj");
  for (int i = 0; i < 100; ++i) {
    store::SessionEntry e;
    e.ts = "t" + std::to_string(i);
    e.session_id = "s" + std::to_string(i);
    // Odd sessions have no cwd, except s99, which is set inside the perch tree.
    if (i % 2 == 0) e.cwd = (dir / "w" / "proj").string();
    if (i == 99) e.cwd = perch.string();
    if (i == 98) e.adapter = "codex";
    e.trigger = i == 97 ? store::SessionTrigger::Compact : store::SessionTrigger::Boot;
    ASSERT_TRUE(store::append_session_entry(perch, e));
  }
  const auto rows = load_session_ledger(perch);
  ASSERT_EQ(rows.size(), 63u);  // the newest 64, less the one inside the perch
  EXPECT_EQ(rows[0], (SessionLedgerRow{"s98", "t98", "boot", "proj", (dir / "w" / "proj").string(), "codex"}));
  // Without a cwd the row stays, with an empty project.
  EXPECT_EQ(rows[1], (SessionLedgerRow{"s97", "t97", "compact", "", std::nullopt, std::nullopt}));
  // The window over s0 to s99 starts at 100 - 64 = 36, and s36 has a cwd outside the tree, so it
  // is the oldest row.
  EXPECT_EQ(rows.back().session_id, "s36");
}

TEST(ProjectLabels, PathsParentsAndDisambiguation) {
  EXPECT_TRUE(path_is_under("C:/kyt/ulkery/ag/sub", "C:\\kyt\\ulkery\\"));
  EXPECT_FALSE(path_is_under("/h/ulkery-other", "/h/ulkery"));
  EXPECT_FALSE(path_is_under("/x", "///"));
  EXPECT_EQ(normalize_path_slashes("a\\b//"), "a/b");
  struct Parent {
    std::string path, parent;
  };
  for (const Parent& p : {Parent{"/work/api", "work"}, Parent{"C:\\work\\api", "work"}, Parent{"C:\\api", "C:"},
                          Parent{"/api", ""}, Parent{"api", ""}, Parent{"", ""}, Parent{"/a/b/api/", "b"}})
    EXPECT_EQ(parent_folder_name(p.path), p.parent) << p.path;

  using E = ProjectHistoryEntry;
  struct Case {
    std::vector<E> items;
    std::vector<std::string> labels;
  };
  // In the third case "/a/api" appears twice beside "/b/api": two distinct paths, so all three
  // labels get a parent. An empty path and "/api" have no parent name, so those items keep the
  // plain name.
  const std::vector<Case> cases{
      {{E{"k1", "/work/api", "api"}, E{"k2", "/play/api", "api"}}, {"api (work)", "api (play)"}},
      {{E{"k1", "", "api"}, E{"k2", "/work/api", "api"}}, {"api", "api (work)"}},
      {{E{"a", "/a/api", "api"}, E{"b", "/b/api", "api"}, E{"c", "/a/api", "api"}}, {"api (a)", "api (b)", "api (a)"}},
      {{E{"a", "/x/one", "one"}, E{"b", "/x/two", "two"}}, {"one", "two"}},
      {{E{"a", "/api", "api"}, E{"b", "/w/api", "api"}}, {"api", "api (w)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(disambiguate_project_labels(c.items), c.labels);
}

}  // namespace
}  // namespace kyt::context
