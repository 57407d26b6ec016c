/*
 * Exercises the counter against real files in temporary folders: lenient loading, the stored text,
 * two holders of one file, the upper limit and a failing write. Several tests read the file back,
 * because the stored text must agree with the value that next() returned.
 */
#include "kyt-store/epoch_counter.h"

#include <gtest/gtest.h>

#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

TEST(EpochCounter, LoadIsLenient) {
  testing::TempDir tmp;
  struct Case {
    std::optional<std::string> file;
    std::uint64_t want;
  };
  // The long number is one above the largest 64-bit value, and "7\xff" is not valid UTF-8; both
  // read as 0.
  const Case cases[] = {
      {std::nullopt, 0}, {" 41 \n", 41}, {"+5", 5}, {"", 0}, {"+", 0}, {"-3", 0},
      {"abc", 0}, {"18446744073709551616", 0}, {"7\xff", 0},
  };
  for (const Case& c : cases) {
    // Clears the file of the case before, so that the case without a file really finds none.
    fs::remove(tmp / "epoch");
    if (c.file) tmp.write("epoch", *c.file);
    EXPECT_EQ(EpochCounter::load(tmp / "epoch").value(), c.want) << (c.file ? *c.file : "<none>");
  }
}

TEST(EpochCounter, NextStoresPlainDecimalAndCreatesFolder) {
  testing::TempDir tmp;
  testing::KytEnv world;
  auto env = world.enter();
  auto counter = EpochCounter::open();
  EXPECT_EQ(counter.path(), world.kyt_home() / "identity" / "epoch");
  EXPECT_EQ(counter.next(), 1u);
  EXPECT_EQ(testing::read_file(counter.path()), "1");
  EXPECT_EQ(counter.next(), 2u);
  EXPECT_EQ(testing::read_file(counter.path()), "2");
}

TEST(EpochCounter, TwoHoldersOfOneFileNeverShareAValue) {
  testing::TempDir tmp;
  // The identity folder does not exist yet; the first next() creates it.
  const fs::path file = tmp / "identity" / "cli-ops.json";
  auto a = EpochCounter::load(file);
  auto b = EpochCounter::load(file);  // opened at the same time, both hold 0
  EXPECT_EQ(a.next(), 1u);
  // b still holds 0 but finds 1 in the file, so it stores 2. Then a holds 1, finds 2 and stores 3.
  EXPECT_EQ(b.next(), 2u);
  EXPECT_EQ(a.next(), 3u);
  EXPECT_EQ(testing::read_file(file), "3");
}

TEST(EpochCounter, ExhaustedCounterFailsInsteadOfWrapping) {
  testing::TempDir tmp;
  // The largest 64-bit value still loads; only the step beyond it fails.
  tmp.write("epoch", "18446744073709551615");
  auto c = EpochCounter::load(tmp / "epoch");
  auto r = c.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "epoch counter overflowed u64 — unreachable in any real lifetime");
  EXPECT_EQ(testing::read_file(tmp / "epoch"), "18446744073709551615");
}

TEST(EpochCounter, WriteFailureKeepsTheHeldValue) {
  testing::TempDir tmp;
  tmp.write("blocker", "");
  auto c = EpochCounter::load(tmp / "blocker" / "epoch");  // its folder is a file
  // Creating the parent folder fails, before any lock is taken.
  EXPECT_FALSE(c.next());
  EXPECT_EQ(c.value(), 0u);
}

}  // namespace
}  // namespace kyt::store
