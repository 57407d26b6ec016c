/*
 * Pins the exact merge message and the byte-wise prefix filter, using inputs at the edges of each.
 */
#include "kyt-context/sync_merge_texts.h"

#include <gtest/gtest.h>

namespace kyt::store {
namespace {

TEST(SyncMergeTexts, MergeMessage) {
  EXPECT_EQ(sync_merge_message("a-alpha", "3f9c2a71d0aa0000000000000000000000000000"),
            "sync merge a-alpha <- 3f9c2a71");
  EXPECT_EQ(sync_merge_message("p-x", "12345678"), "sync merge p-x <- 12345678");
  // One character short of the cut: the id goes in whole, unpadded.
  EXPECT_EQ(sync_merge_message("p-x", "1234567"), "sync merge p-x <- 1234567");
  EXPECT_EQ(sync_merge_message("p-x", ""), "sync merge p-x <- ");
  // The branch is inserted as it is, even when it holds the separator itself.
  EXPECT_EQ(sync_merge_message("a-with space <- x", "ab"), "sync merge a-with space <- x <- ab");
}

TEST(SyncMergeTexts, PathsOutsideConflicts) {
  // The first, third and fourth entries go: the prefix needs no slash after it. Different case, a
  // deeper folder or a shorter name keeps an entry.
  const std::vector<std::string> given = {".conflicts/a.md.1f2e.md", "b.md", ".conflicts", ".conflictsx",
                                          ".Conflicts/c.md", "d/.conflicts/e.md", ".conflict", "b.md"};
  EXPECT_EQ(paths_outside_conflicts(given),
            (std::vector<std::string>{"b.md", ".Conflicts/c.md", "d/.conflicts/e.md", ".conflict", "b.md"}));
  EXPECT_EQ(given.size(), 8u);
  EXPECT_TRUE(paths_outside_conflicts({}).empty());
  EXPECT_TRUE(paths_outside_conflicts(std::vector<std::string>{".conflicts/x", ".conflicts-old/a.md"}).empty());
  EXPECT_EQ(paths_outside_conflicts(std::vector<std::string>{".conflict"}).size(), 1u);
}

}  // namespace
}  // namespace kyt::store
