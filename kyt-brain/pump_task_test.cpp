#include "kyt-brain/pump_task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "test-support/temp_dir.h"

namespace kyt::brain {
namespace {

// The broker replays the recorded answer of an operation id it journaled,
// so an id must not come back when the counter file does.
TEST(PumpOpTest, AnIdAfterTheCounterFileWentBackDiffersFromOneBefore) {
  kyt::testing::TempDir tmp;
  const auto file = tmp.path() / "pump-ops.json";
  for (const std::optional<std::string_view> reset : {std::optional<std::string_view>{}, {"0\n"}, {"garbage"}}) {
    std::filesystem::remove(file);
    auto before_ops = store::EpochCounter::load(file);
    auto before = next_pump_op(PumpCtx{nullptr, &before_ops, 1});
    ASSERT_TRUE(before);
    EXPECT_EQ(store::EpochCounter::load(file).value(), 1u);  // the counter still moves on

    std::filesystem::remove(file);
    if (reset) kyt::testing::write_file(file, *reset);
    auto after_ops = store::EpochCounter::load(file);
    auto after = next_pump_op(PumpCtx{nullptr, &after_ops, 1});
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before) << (reset ? *reset : "<removed>");
    EXPECT_NE(*after, 0u);
  }
}

TEST(PumpOpTest, ACounterThatCannotBeStoredGivesNoId) {
  kyt::testing::TempDir tmp;
  kyt::testing::write_file(tmp.path() / "blocker", "");
  auto ops = store::EpochCounter::load(tmp.path() / "blocker" / "pump-ops.json");  // its folder is a file
  EXPECT_FALSE(next_pump_op(PumpCtx{nullptr, &ops, 1}));
  EXPECT_FALSE(next_pump_op(PumpCtx{}));
}

}  // namespace
}  // namespace kyt::brain
