#include "kyt-store/perch_tree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> sorted_relative(const std::vector<fs::path>& paths, const fs::path& root) {
  std::vector<std::string> out;
  for (auto& p : paths) out.push_back(fs::relative(p, root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PerchTree, WalksOneNestedLevelAndSkipsLinks) {
  testing::TempDir tmp;
  const fs::path root = tmp / "ulkery";
  tmp.write("ulkery/a/info.json", "{}");
  tmp.write("ulkery/a/nested/a-w1/info.json", "{}");
  tmp.write("ulkery/x/nested/x-w1/info.json", "{}");              // parent without a record
  tmp.write("ulkery/x/nested/x-w1/nested/x-w1-w1/info.json", "{}");  // two levels down: not walked
  tmp.write("ulkery/plain/readme", "");                            // no info.json: not a perch
  tmp.write("ulkery/.registry", "");                               // a file, not a folder
  fs::create_directories(root / "dirjson" / "info.json");          // info.json must be a file
  fs::create_directory_symlink(root / "a", root / "link-to-a");    // links are not followed

  EXPECT_EQ(sorted_relative(list_perch_tree(root).value(), root),
            (std::vector<std::string>{"a", "a/nested/a-w1", "x/nested/x-w1"}));
  auto tree = list_perch_tree(root).value();
  auto parent = std::find(tree.begin(), tree.end(), root / "a");
  auto kid = std::find(tree.begin(), tree.end(), root / "a" / "nested" / "a-w1");
  EXPECT_LT(parent, kid);  // a parent comes before its children

  auto names = list_perch_names(root).value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, std::vector<std::string>{"a"});
  EXPECT_TRUE(list_perch_tree(tmp / "missing").value().empty());
  EXPECT_TRUE(list_perch_names(tmp / "missing").value().empty());
}

// A folder of the tree that cannot be read fails the walk by name: the
// perches in it are not known to be none.
TEST(PerchTree, AFolderThatCannotBeReadIsNamed) {
  testing::TempDir tmp;
  const fs::path root = tmp / "ulkery";
  tmp.write("ulkery/a/info.json", "{}");
  fs::create_directory_symlink("nested", root / "a" / "nested");  // cannot be opened, as EACCES would
  const std::string nested = "cannot read " + (root / "a" / "nested").string() + ": Too many levels of symbolic links";
  EXPECT_EQ(list_perch_tree(root).error(), nested);
  EXPECT_EQ(list_perch_names(root).value(), std::vector<std::string>{"a"});
  fs::create_directory_symlink("loop", root / "loop");
  EXPECT_EQ(list_perch_tree(root / "loop").error(),
            "cannot read " + (root / "loop").string() + ": Too many levels of symbolic links");
  EXPECT_FALSE(list_perch_names(root / "loop"));
}

}  // namespace
}  // namespace kyt::store
