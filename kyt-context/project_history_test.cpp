// The projects an endpoint worked in, from its session log and info.json.
#include "kyt-context/project_history.h"

#include <gtest/gtest.h>

#include "kyt-store/data_home_paths.h"
#include "kyt-store/session_log.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::context {
namespace {

namespace fs = std::filesystem;

TEST(ProjectHistory, NewestFolderFirstEachProjectOncePerchFoldersLeftOut) {
  testing::TempDir dir;
  testing::ScopedEnv env({{"KYT_HOME", (dir / "home").string()}, {"GIT_CEILING_DIRECTORIES", dir.path().string()}});
  const fs::path perch = store::perch_dir("ag");
  fs::create_directories(perch);
  for (const char* name : {"Alpha", "Beta", "alpha"}) fs::create_directories(dir / "work" / name);
  auto log = [&](const std::string& sid, const fs::path& cwd) {
    store::SessionEntry e;
    e.ts = "t";
    e.session_id = sid;
    e.cwd = cwd.string();
    ASSERT_TRUE(store::append_session_entry(perch, e));
  };
  EXPECT_EQ(latest_project("ag", perch, std::nullopt), std::nullopt);

  log("s1", dir / "work" / "Alpha");
  log("s2", dir / "work" / "Beta");
  log("s3", perch);                    // a perch folder, not a project
  log("s4", dir / "work" / "alpha");   // the same key as Alpha
  auto history = load_project_history("ag", perch, (dir / "work" / "Gamma").string());
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0], (ProjectHistoryEntry{"alpha", (dir / "work" / "alpha").string(), "alpha"}));
  EXPECT_EQ(history[1], (ProjectHistoryEntry{"beta", (dir / "work" / "Beta").string(), "Beta"}));
  EXPECT_EQ(history[2].key, "gamma");
  EXPECT_EQ(latest_project("ag", perch, std::nullopt), history[0]);

  EXPECT_TRUE(path_is_under("/a/b/", "/a"));
  EXPECT_TRUE(path_is_under("/a", "/a/"));
  EXPECT_FALSE(path_is_under("/ab", "/a"));
  EXPECT_FALSE(path_is_under("/a", ""));
}

}  // namespace
}  // namespace kyt::context
