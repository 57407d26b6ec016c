#include "kyt-store/home_door.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A data home with a link to a folder outside it at `home/<link>`.
class HomeDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home / "real");
    fs::create_directories(outside);
    testing::write_file(outside / "info.json", "outside");
  }
  std::string link_line(const fs::path& at) const {
    return at.string() + " is a link; kyt does not follow links inside its data home";
  }

  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path outside = dir / "outside";
  const testing::ScopedEnv env{{{"KYT_HOME", home.string()}}};
};

// Present, absent and a link, for each way in: a folder, a file, a listing,
// a write, a removal; a link in a folder's place is named and what it leads
// to is never read, listed or written.
TEST_F(HomeDoor, PresentAbsentOrALinkNamedForEveryWayIn) {
  fs::create_directory_symlink(outside, home / "lnk");
  ASSERT_TRUE(write_home_file(home / "real" / "a.json", "here"));
  EXPECT_EQ(read_home_file(home / "real" / "a.json", 100).value(), "here");
  EXPECT_EQ(read_home_file(home / "real" / "none.json", 100).value(), std::nullopt);
  EXPECT_EQ(read_home_file(home / "absent" / "none.json", 100).value(), std::nullopt);

  const fs::path through = home / "lnk" / "info.json";
  EXPECT_EQ(read_home_file(through, 100).error().detail, link_line(home / "lnk"));
  EXPECT_TRUE(is_link_error(read_home_file(through, 100).error()));
  EXPECT_EQ(write_home_file(through, "x").error().detail, "write " + through.string() + ": " + link_line(home / "lnk"));
  EXPECT_EQ(make_home_folder(home / "lnk" / "a" / "b").error().detail,
            "create folder " + (home / "lnk" / "a" / "b").string() + ": " + link_line(home / "lnk"));
  EXPECT_EQ(list_home_folder(home / "lnk").error().detail, link_line(home / "lnk"));
  EXPECT_EQ(open_home_folder(home / "lnk").error().detail, link_line(home / "lnk"));
  EXPECT_EQ(check_home_path(through).error().detail, link_line(home / "lnk"));
  EXPECT_TRUE(check_home_path(home / "absent" / "x"));
  EXPECT_EQ(make_new_home_folder(home / "lnk").value(), false);  // taken by the link
  EXPECT_EQ(home_entry_kind(home / "lnk").value(), EntryKind::Link);
  EXPECT_EQ(home_entry_kind(through).error().detail, link_line(home / "lnk"));
  EXPECT_FALSE(remove_home_file(through));
  EXPECT_EQ(testing::read_file(outside / "info.json"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

  // A listing says what each entry is itself; a link is never followed.
  const auto listed = list_home_folder(home).value();
  ASSERT_EQ(listed.size(), 2u);
  for (const HomeEntry& e : listed)
    EXPECT_EQ(e.kind, e.name == "lnk" ? EntryKind::Link : EntryKind::Folder) << e.name;
  EXPECT_TRUE(list_home_folder(home / "absent").value().empty());

  // The link itself is what a removal takes away.
  EXPECT_EQ(remove_home_file(home / "lnk").value(), true);
  EXPECT_EQ(remove_home_file(home / "lnk").value(), false);
  EXPECT_TRUE(fs::exists(outside / "info.json"));
  EXPECT_EQ(make_new_home_folder(home / "lnk").value(), true);
  EXPECT_EQ(make_new_home_folder(home / "lnk").value(), false);
}

// A tree is removed folder by folder without following a link in it (the
// link goes, what it leads to stays); a link at the tree's own place is
// refused.
TEST_F(HomeDoor, ATreeIsRemovedWithoutFollowingALinkInIt) {
  testing::write_file(home / "real" / "a" / "b" / "c.txt", "c");
  fs::create_directory_symlink(outside, home / "real" / "a" / "out");
  EXPECT_EQ(remove_home_tree(home / "real" / "a").value(), true);
  EXPECT_FALSE(fs::exists(home / "real" / "a"));
  EXPECT_EQ(testing::read_file(outside / "info.json"), "outside");
  EXPECT_EQ(remove_home_tree(home / "real" / "a").value(), false);
  fs::create_directory_symlink(outside, home / "lnk");
  EXPECT_EQ(remove_home_tree(home / "lnk").error().detail, link_line(home / "lnk"));
  EXPECT_EQ(remove_home_tree(home / "lnk" / "x").error().detail, link_line(home / "lnk"));
  EXPECT_TRUE(fs::is_symlink(home / "lnk"));
  ASSERT_TRUE(rename_home_entry(home / "real", home / "moved"));
  EXPECT_TRUE(fs::is_directory(home / "moved"));
  EXPECT_EQ(rename_home_entry(home / "lnk" / "info.json", home / "x").error().detail, link_line(home / "lnk"));
}

// A link at a record's own name is refused by default, followed when asked
// (a settings file a person keeps elsewhere).
TEST_F(HomeDoor, ALinkAtARecordsNameIsRefusedUnlessFollowed) {
  fs::create_symlink(outside / "info.json", home / "real" / "info.json");
  const auto refused = read_home_file(home / "real" / "info.json", 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, link_line(home / "real" / "info.json"));
  EXPECT_EQ(read_home_file(home / "real" / "info.json", 100, platform::RecordLinks::Follow).value(), "outside");
}

// A folder that cannot be read is neither present nor absent: it is named
// with its error.
TEST_F(HomeDoor, AFolderThatCannotBeReadIsNamedWithItsError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  ASSERT_EQ(::chmod((home / "real").c_str(), 0), 0);
  const auto listed = list_home_folder(home / "real");
  const auto read = read_home_file(home / "real" / "x", 100);
  ::chmod((home / "real").c_str(), 0700);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().detail, "cannot read " + (home / "real").string() + ": Permission denied");
  ASSERT_FALSE(read);
}

// Outside the data home and the runtime folder a path is taken as given.
TEST(HomeDoorRoots, OnlyPathsBelowARootAreSplit) {
  TempDir dir;
  const testing::ScopedEnv env({{"KYT_HOME", (dir / "h").string()}, {"XDG_RUNTIME_DIR", (dir / "r").string()}});
  EXPECT_EQ(below_root(dir / "h" / "a" / "b")->rest, fs::path("a/b"));
  EXPECT_EQ(below_root(dir / "h")->rest, fs::path());
  ASSERT_TRUE(below_root(dir / "r" / "kyt" / "x"));  // the runtime folder is $XDG_RUNTIME_DIR/kyt
  EXPECT_EQ(below_root(dir / "r" / "kyt" / "x")->root, dir / "r" / "kyt");
  EXPECT_FALSE(below_root(dir / "hx" / "a"));
  EXPECT_FALSE(below_root("relative/path"));
}

}  // namespace
}  // namespace kyt::store
