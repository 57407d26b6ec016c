/*
 * Runs plan_swap and crc_swap_apply on real folders below a temporary directory. A test builds the
 * staging and install trees with put, makes a plan, applies it where a plan is expected, and reads
 * the outcome back with get and names. The cases cover a plain swap, one resumed after an
 * interruption, links in the staging folder and a copy that cannot be staged.
 */
#include "kyt-runtime/crc_swap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test-support/temp_dir.h"

namespace kyt::runtime {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are created first, so a test can name a nested path directly; an existing
// file is overwritten.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Directory iteration has no defined order, hence the sort. Comparing the whole list also catches
// a .new or .old file left behind.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(e.path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Members are initialised in declaration order, so `dir` has to stay first. Neither folder exists
// until put creates something in it.
struct SwapTest : ::testing::Test {
  kyt::testing::TempDir dir;
  fs::path staging = dir.path() / "staging";
  fs::path install = dir.path() / "install";
};

TEST_F(SwapTest, ChangedAndNewFilesAreSwappedInAndOthersLeftAlone) {
  put(staging / "same.txt", "same");
  put(staging / "sub/changed.txt", "v2");
  put(staging / "new.txt", "new");
  put(install / "same.txt", "same");
  put(install / "sub/changed.txt", "v1");
  put(install / "only-installed.txt", "keep");
  // The clean-up must take .old and .old-7 but leave .old-notes, whose ending is not a number.
  put(install / "sub/changed.txt.old", "stale");
  put(install / "sub/changed.txt.old-7", "stale");
  put(install / "sub/changed.txt.old-notes", "not ours");

  auto plan = plan_swap(staging, install);
  ASSERT_TRUE(plan) << plan.error().text;
  std::vector<std::string> rel;
  for (const auto& e : *plan) rel.push_back(e.relative.string());
  EXPECT_EQ(rel, (std::vector<std::string>{"new.txt", "sub/changed.txt"}));

  auto applied = crc_swap_apply(install, *plan);
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(get(install / "sub/changed.txt"), "v2");
  EXPECT_EQ(get(install / "new.txt"), "new");
  EXPECT_EQ(names(install), (std::vector<std::string>{"new.txt", "only-installed.txt", "same.txt", "sub/changed.txt",
                                                      "sub/changed.txt.old-notes"}));
  // Nothing left to do the second time.
  auto again = plan_swap(staging, install);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(SwapTest, ASwapInterruptedMidCommitIsResumedByTheNextRun) {
  put(staging / "a", "A2");
  put(staging / "b", "B2");
  put(staging / "c", "C2");
  // a already committed, b displaced but not yet moved in, c only staged.
  put(install / "a", "A2");
  put(install / "a.old", "A1");
  put(install / "b.old", "B1");
  put(install / "b.new", "B2");
  put(install / "c", "C1");
  put(install / "c.new", "C2");

  auto plan = plan_swap(staging, install);
  ASSERT_TRUE(plan);
  // b is in the plan because install has no b, c because C1 differs from C2.
  ASSERT_EQ(plan->size(), 2u);  // a is already new
  ASSERT_TRUE(crc_swap_apply(install, *plan));
  EXPECT_EQ(get(install / "a"), "A2");
  EXPECT_EQ(get(install / "b"), "B2");
  EXPECT_EQ(get(install / "c"), "C2");
  EXPECT_FALSE(fs::exists(install / "c.old"));
  EXPECT_FALSE(fs::exists(install / "b.new"));
}

TEST_F(SwapTest, LinksInTheStagingFolderFailThePlan) {
  put(staging / "file", "x");
  put(dir.path() / "outside/secret", "s");
  fs::create_directories(staging / "loop");
  // The target is relative to the link's own folder, so loop/up leads back to `staging`, a cycle.
  fs::create_directory_symlink("..", staging / "loop/up");
  auto plan = plan_swap(staging, install);
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().text.find("links are not installed"), std::string::npos) << plan.error().text;

  // With the first link gone, only the file link can make the next plan fail.
  fs::remove(staging / "loop/up");
  fs::create_symlink(dir.path() / "outside/secret", staging / "leak");
  EXPECT_FALSE(plan_swap(staging, install));
  EXPECT_FALSE(plan_swap(dir.path() / "missing", install));
}

TEST_F(SwapTest, AFailedStageLeavesTheInstalledFilesAsTheyWere) {
  put(staging / "a", "A2");
  put(staging / "b", "B2");
  put(install / "a", "A1");
  put(install / "b", "B1");
  // A non-empty folder occupies the name the copy of b needs, so the swap fails before anything is
  // committed.
  put(install / "b.new/inside", "x");  // no copy can be staged here
  auto plan = plan_swap(staging, install);
  ASSERT_TRUE(plan);
  auto applied = crc_swap_apply(install, *plan);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().text.starts_with("crc_swap stage new: ")) << applied.error().text;
  EXPECT_EQ(get(install / "a"), "A1");
  EXPECT_EQ(get(install / "b"), "B1");
}

}  // namespace
}  // namespace kyt::runtime
