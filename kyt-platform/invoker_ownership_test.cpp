#include "kyt-platform/invoker_ownership.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

namespace fs = std::filesystem;

// Each folder make_dirs_with_mode made is swapped, right after it was made,
// for a link to a folder elsewhere: the walk stops there (ENOTDIR, naming
// it) and makes nothing where the link leads.
TEST(MakeDirs, AFolderJustMadeSwappedForALinkLeadsNowhere) {
  testing::TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path home = dir.path() / "home";
  struct Case {
    fs::path swapped;  // the folder made that is swapped
    fs::path made;
  };
  const Case cases[] = {
      {home / "a", home / "a" / "b" / "c"},
      {home / "a" / "b", home / "a" / "b" / "c"},
      {home / "a" / "b" / "c", home / "a" / "b" / "c"},
  };
  for (const Case& c : cases) {
    fs::remove_all(home);
    fs::create_directories(home);
    set_made_dir_hook_for_tests([&](const fs::path& made) {
      if (made != c.swapped) return;
      fs::rename(made, dir.path() / "moved");
      fs::create_directory_symlink(elsewhere, made);
    });
    const MadeDirs got = make_dirs_with_mode(c.made, 0700, true);
    set_made_dir_hook_for_tests({});
    EXPECT_EQ(got.err, ENOTDIR) << c.swapped;
    EXPECT_EQ(got.at, c.swapped);
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.swapped;
    fs::remove_all(dir.path() / "moved");
  }
  // Left alone, every folder is made.
  fs::remove_all(home);
  const MadeDirs got = make_dirs_with_mode(home / "a" / "b", 0700, true);
  EXPECT_EQ(got.err, 0);
  EXPECT_TRUE(got.made);
  EXPECT_EQ(fs::status(home / "a" / "b").permissions(), fs::perms::owner_all);
}

}  // namespace
}  // namespace kyt::platform
