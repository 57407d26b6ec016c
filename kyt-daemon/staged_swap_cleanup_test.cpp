#include "kyt-daemon/staged_swap_cleanup.h"

#include <gtest/gtest.h>

#include <vector>

#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;

TEST(SuffixedSibling, AppendsTheSuffixToTheLastComponent) {
  EXPECT_EQ(suffixed_sibling("/opt/kyt/bin/tool", "new"), fs::path("/opt/kyt/bin/tool.new"));
  EXPECT_EQ(suffixed_sibling("/opt/kyt/tool.exe", "old-2"), fs::path("/opt/kyt/tool.exe.old-2"));
  EXPECT_EQ(suffixed_sibling("tool", "new"), fs::path("tool.new"));
}

TEST(RemoveStagedCopies, DeletesEveryStagedCopyItCanAndOnlyThose) {
  testing::TempDir install("kyt-swap-");
  testing::TempDir staging("kyt-stage-");
  // After a failed commit of the second of four entries: the rollback put
  // the first entry's new file back under its staged name, the second and
  // third staged copies are still there, the fourth's copy cannot be deleted
  // (a non-empty folder stands in its place), and one entry has no copy.
  const std::vector<std::string> names = {"a", "b", "c", "d", "missing"};
  std::vector<SwapEntry> entries;
  for (const std::string& n : names) {
    entries.push_back({n, staging / n, install / n});
    if (n != "missing") install.write(n, "old " + n);
  }
  install.write("a.new", "new a");
  install.write("b.new", "new b");
  install.write("c.new", "new c");
  install.write("d.new/inside", "x");
  install.write("b.old", "kept");  // not a staged copy

  remove_staged_copies(entries);

  for (const std::string n : {"a", "b", "c"}) {
    EXPECT_FALSE(fs::exists(install / (n + ".new"))) << n;
    EXPECT_EQ(testing::read_file(install / n), "old " + n) << n;
  }
  EXPECT_TRUE(fs::exists(install / "d.new/inside"));
  EXPECT_TRUE(fs::exists(install / "b.old"));
  EXPECT_FALSE(fs::exists(install / "missing"));

  remove_staged_copies({});  // nothing to do
  EXPECT_TRUE(fs::exists(install / "a"));
}

}  // namespace
}  // namespace kyt::daemon
