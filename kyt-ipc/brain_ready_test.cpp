#include "kyt-ipc/brain_ready.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "kyt-platform/atomic_file.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

std::string text_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file is written when it is not this brain's (missing, removed, or
// replaced by another writer), and left alone while it is.
TEST(BrainReadyKeeper, WritesOnlyWhenTheFileIsNotTheOneItWrote) {
  kyt::testing::TempDir dir;
  const auto path = brain_ready_path_in(dir.path());
  BrainReadyKeeper keeper(path, 4, "ab");
  const std::string ours = brain_ready_text(static_cast<std::uint64_t>(::getpid()), 4, "ab");

  EXPECT_TRUE(keeper.refresh());
  EXPECT_EQ(text_of(path), ours);
  EXPECT_FALSE(keeper.refresh());
  EXPECT_FALSE(keeper.refresh());

  std::filesystem::remove(path);  // a trial's clear, or a person
  EXPECT_TRUE(keeper.refresh());
  EXPECT_EQ(text_of(path), ours);

  ASSERT_TRUE(platform::replace_file(path, R"({"pid":1,"generation":3})"));  // another brain
  EXPECT_TRUE(keeper.refresh());
  EXPECT_EQ(text_of(path), ours);
  EXPECT_FALSE(keeper.refresh());
}

TEST(BrainReadyKeeper, AFolderThatCannotHoldTheFileIsTriedAgainEachTime) {
  kyt::testing::TempDir dir;
  const auto path = dir.path() / "missing" / "brain.ready";
  BrainReadyKeeper keeper(path, 1, std::nullopt);
  EXPECT_TRUE(keeper.refresh());
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::create_directory(dir.path() / "missing");
  EXPECT_TRUE(keeper.refresh());
  EXPECT_EQ(text_of(path), brain_ready_text(static_cast<std::uint64_t>(::getpid()), 1, std::nullopt));
}

}  // namespace
}  // namespace kyt::daemon
