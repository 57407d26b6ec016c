/*
 * Runs swap_folder_into_place on real temporary folders: once over an existing destination, once
 * where no destination exists yet and once with a staging folder that does not exist.
 */
#include "kyt-runtime/install_swap.h"

#include <gtest/gtest.h>

#include "test-support/temp_dir.h"

namespace kyt::runtime {
namespace {

namespace fs = std::filesystem;
using kyt::testing::read_file;

TEST(InstallSwap, ReplacesTheOldFolder) {
  kyt::testing::TempDir dir;
  dir.write("dest/old.txt", "old");
  dir.write("dest.old/leftover", "");  // a name already taken by an earlier run
  dir.write("stage/new.txt", "new");
  ASSERT_TRUE(swap_folder_into_place(dir / "stage", dir / "dest"));
  EXPECT_EQ(read_file(dir / "dest" / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(dir / "dest" / "old.txt"));
  EXPECT_FALSE(fs::exists(dir / "stage"));
  // dest.old was taken, so the old folder was parked as dest.old-1 and then deleted.
  EXPECT_FALSE(fs::exists(dir / "dest.old-1"));
  // A first install has nothing to move aside.
  dir.write("stage2/a", "a");
  ASSERT_TRUE(swap_folder_into_place(dir / "stage2", dir / "fresh"));
  EXPECT_EQ(read_file(dir / "fresh" / "a"), "a");
}

TEST(InstallSwap, AFailedSwapKeepsTheOldFolder) {
  kyt::testing::TempDir dir;
  dir.write("dest/old.txt", "old");
  // dest has already been moved aside when the absent staging folder makes the second rename fail,
  // so this call goes through the rollback.
  auto r = swap_folder_into_place(dir / "no-stage", dir / "dest");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, SwapError::Step::swap);
  EXPECT_EQ(read_file(dir / "dest" / "old.txt"), "old");
  EXPECT_FALSE(fs::exists(dir / "dest.old"));
}

}  // namespace
}  // namespace kyt::runtime
