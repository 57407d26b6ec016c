// The claims open pushes hold on the free space of the transfers folder,
// against the real free space of a temporary folder: each claim is sized
// from that space, so the cases hold on any disk and allow it to drift.
#include "kyt-brain/push_space.h"

#include <gtest/gtest.h>

#include "test-support/temp_dir.h"

namespace kyt::brain {
namespace {

TEST(PushSpaceClaim, OpenPushesCountAgainstTheFreeSpaceUntilTheyWriteOrGo) {
  const testing::TempDir dir;
  const auto free = free_bytes(dir.path());
  ASSERT_TRUE(free);
  // Six tenths: one such push fits the disk, two together do not.
  const std::uint64_t most = *free / 10 * 6;

  auto first = PushSpaceClaim::take(dir.path(), most);
  ASSERT_TRUE(first);
  EXPECT_FALSE(PushSpaceClaim::take(dir.path(), most)) << "the open push's bytes were counted as free";
  // Written down to a tenth, the first leaves room for another.
  first->shrink_to(most / 6);
  {
    auto second = PushSpaceClaim::take(dir.path(), most);
    EXPECT_TRUE(second);
    EXPECT_FALSE(PushSpaceClaim::take(dir.path(), most));
  }
  // A push that goes gives back all it claimed.
  first.reset();
  auto third = PushSpaceClaim::take(dir.path(), most);
  EXPECT_TRUE(third);
  third.reset();

  EXPECT_FALSE(PushSpaceClaim::take(dir.path(), *free * 2)) << "more than the disk holds";
  // Where the free space cannot be read, the push is let in (its writes fail
  // on their own if the disk is full).
  EXPECT_TRUE(PushSpaceClaim::take(dir.path() / "missing", *free * 2));
}

}  // namespace
}  // namespace kyt::brain
