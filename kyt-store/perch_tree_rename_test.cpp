#include "kyt-store/perch_tree_rename.h"

#include <gtest/gtest.h>

#include "kyt-store/perch_store.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// A perch folder with an info.json recording `id` and a text status, so its
// liveness does not depend on any process.
void make_perch(const fs::path& folder, const std::string& id, const std::string& status = "offline") {
  fs::create_directories(folder);
  InfoJson info = InfoJson::new_record(id, "100", 0, "sess-" + id, "ready_agent");
  info.status = status;
  ASSERT_TRUE(write_info_json(folder, info));
}

std::string recorded_id(const fs::path& folder) {
  auto info = read_info_json(folder);
  return info ? info->id : "<none>";
}

class PerchRenameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_perch(ulkery / "scout", "scout");
    make_perch(ulkery / "scout/nested/scout-w1", "scout-w1");
    make_perch(ulkery / "scout/nested/scout-psyche", "scout-psyche");
    make_perch(ulkery / "scout/nested/scoutx-w1", "scoutx-w1");
    dir.write("ulkery/scout/nested/scout-w2", "a file, not a child");
  }
  TempDir dir;
  fs::path ulkery = dir / "ulkery";
};

TEST_F(PerchRenameTest, RenamesParentAndChildrenAndTheirIds) {
  auto renamed = rename_perch_tree(ulkery, "scout", "ranger");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(*renamed, (std::vector<std::string>{"ranger", "ranger-psyche", "ranger-w1"}));
  EXPECT_FALSE(fs::exists(ulkery / "scout"));
  EXPECT_EQ(recorded_id(ulkery / "ranger"), "ranger");
  EXPECT_EQ(recorded_id(ulkery / "ranger/nested/ranger-w1"), "ranger-w1");
  EXPECT_EQ(recorded_id(ulkery / "ranger/nested/ranger-psyche"), "ranger-psyche");
  // Everything else of the record is kept.
  EXPECT_EQ(read_info_json(ulkery / "ranger/nested/ranger-w1")->session_id, "sess-scout-w1");
  // Not children of scout: left as they were.
  EXPECT_EQ(recorded_id(ulkery / "ranger/nested/scoutx-w1"), "scoutx-w1");
  EXPECT_EQ(read_file(ulkery / "ranger/nested/scout-w2"), "a file, not a child");

  // Running it again: the old perch is gone.
  EXPECT_EQ(rename_perch_tree(ulkery, "scout", "ranger").error().message(), "no perch for: scout");
}

TEST_F(PerchRenameTest, RefusalsChangeNothing) {
  make_perch(ulkery / "scout/nested/scout-w1", "scout-w1", "online");
  auto live = rename_perch_tree(ulkery, "scout", "ranger");
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error(), (PerchRenameError{PerchRenameError::Kind::PerchIsLive, "scout-w1"}));
  EXPECT_EQ(live.error().message(), "perch is live (stop it first): scout-w1");
  make_perch(ulkery / "scout", "scout", "online");
  EXPECT_EQ(rename_perch_tree(ulkery, "scout", "ranger").error().detail, "scout");

  dir.write("ulkery/taken", "a plain file");
  EXPECT_EQ(rename_perch_tree(ulkery, "scout", "taken").error().message(), "perch already exists: taken");
  EXPECT_EQ(rename_perch_tree(ulkery, "ghost", "ranger").error().message(), "no perch for: ghost");
  // Ids become folder names: anything that is not an endpoint id is refused.
  EXPECT_EQ(rename_perch_tree(ulkery, "scout", "../out").error().kind, PerchRenameError::Kind::RenameIo);
  EXPECT_EQ(rename_perch_tree(ulkery, "..", "ranger").error().kind, PerchRenameError::Kind::RenameIo);

  EXPECT_FALSE(fs::exists(ulkery / "ranger"));
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_EQ(recorded_id(ulkery / "scout"), "scout");
  EXPECT_EQ(recorded_id(ulkery / "scout/nested/scout-w1"), "scout-w1");
}

// Children that cannot be listed may be live and would keep the old id's
// names: the rename refuses before it moves anything.
TEST_F(PerchRenameTest, ChildrenThatCannotBeListedMoveNothing) {
  fs::remove_all(ulkery / "scout" / "nested");
  fs::create_directory_symlink("nested", ulkery / "scout" / "nested");  // cannot be opened, as EACCES would
  auto renamed = rename_perch_tree(ulkery, "scout", "ranger");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "perch rename io: cannot read " + (ulkery / "scout" / "nested").string() +
                                           ": Too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(ulkery / "ranger"));
  EXPECT_EQ(recorded_id(ulkery / "scout"), "scout");
}

TEST_F(PerchRenameTest, AChildRenameNeverReplacesAnExistingFolder) {
  // A stray empty folder already holds the name the worker would get (a
  // plain rename(2) would silently replace it).
  fs::create_directories(ulkery / "scout/nested/ranger-w1");
  auto renamed = rename_perch_tree(ulkery, "scout", "ranger");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind, PerchRenameError::Kind::RenameIo);
  // The steps before the failure stay done; the stray folder is untouched.
  EXPECT_EQ(recorded_id(ulkery / "ranger"), "ranger");
  EXPECT_EQ(recorded_id(ulkery / "ranger/nested/ranger-psyche"), "ranger-psyche");
  EXPECT_TRUE(fs::is_empty(ulkery / "ranger/nested/ranger-w1"));
  EXPECT_EQ(recorded_id(ulkery / "ranger/nested/scout-w1"), "scout-w1");
}

TEST(NestedChildren, SuffixOrderAndWhatCounts) {
  TempDir dir;
  for (const char* name : {"p-w10", "p-w2", "p-psyche", "p", "p-", "px-w1", "q-w1"})
    fs::create_directories(dir / "nested" / name);
  fs::create_directory_symlink(dir / "nested" / "p-w2", dir / "nested" / "p-w3");
  std::vector<std::string> suffixes;
  const auto children = list_nested_children(dir.path(), "p");
  ASSERT_TRUE(children);
  for (const NestedChild& c : *children) suffixes.push_back(c.suffix);
  EXPECT_EQ(suffixes, (std::vector<std::string>{"-psyche", "-w10", "-w2"}));
  EXPECT_TRUE(list_nested_children(dir / "missing", "p").value().empty());
  // A perch without a record: nothing to rewrite, and no lock file made.
  EXPECT_TRUE(rewrite_info_id(dir / "nested" / "p-w2", "x"));
  EXPECT_FALSE(fs::exists(dir / "nested" / "p-w2" / ".info.lock"));
}

}  // namespace
}  // namespace kyt::store
