/*
 * Checks when write_deadline_anchor_in keeps a stored anchor and when it starts from the time
 * passed as its last argument. Only an Update start with a file that reads keeps the old anchor.
 * Tests work in their own TempDir, put a file there where one is needed, and compare the returned
 * DeadlineAnchor or the exact JSON left on disk.
 */
#include "kyt-proto/ipc_deadline_anchor.h"

#include <gtest/gtest.h>

#include "test-support/temp_dir.h"

namespace kyt::proto {
namespace {

using testing::TempDir;

TEST(DeadlineAnchor, UpdateKeepsTheStoredGridOthersStartANewOne) {
  TempDir home;
  const auto path = home / "deadline-s1.json";
  home.write("deadline-s1.json", R"({"anchor_ms":1000,"interval_ms":10000})");
  auto kept = write_deadline_anchor_in(home.path(), "s1", 5000, BrainStartReason::Update, 77777);
  ASSERT_TRUE(kept);
  // The anchor stays 1000 and 77777 goes unused, while the interval is the 5000 passed in, not the
  // stored 10000.
  EXPECT_EQ(*kept, (DeadlineAnchor{1000, 5000}));
  EXPECT_EQ(testing::read_file(path), R"({"anchor_ms":1000,"interval_ms":5000})");

  for (BrainStartReason reason : {BrainStartReason::Crash, BrainStartReason::Cold}) {
    // The call above rewrote the file, so the old grid is put back before each round.
    home.write("deadline-s1.json", R"({"anchor_ms":1000,"interval_ms":10000})");
    EXPECT_EQ(write_deadline_anchor_in(home.path(), "s1", 5000, reason, 77777).value_or(DeadlineAnchor{}),
              (DeadlineAnchor{77777, 5000}));
  }
}

TEST(DeadlineAnchor, StoredFilesThatDoNotReadAreIgnored) {
  TempDir home;
  struct Case {
    std::string_view content;
    std::uint64_t anchor;
  };
  // An anchor of 9 is the time passed in, so the file was ignored; 1000 means it was read.
  const Case cases[] = {
      {R"({"anchor_ms":1000})", 9},
      {R"({"anchor_ms":1000,"interval_ms":5} x)", 9},
      {R"({"anchor_ms":1000,"anchor_ms":1000,"interval_ms":5})", 9},
      {R"({"anchor_ms":-1,"interval_ms":5})", 9},
      {R"({"anchor_ms":1.5,"interval_ms":5})", 9},
      {"", 9},
      {R"([1000,5])", 1000},
      {" \t\r\n{\"interval_ms\":5,\"x\":[],\"anchor_ms\":1000}\n", 1000},
  };
  for (const Case& c : cases) {
    home.write("deadline-s.json", c.content);
    EXPECT_EQ(write_deadline_anchor_in(home.path(), "s", 5000, BrainStartReason::Update, 9).value_or(DeadlineAnchor{})
                  .anchor_ms,
              c.anchor)
        << c.content;
  }
}

TEST(DeadlineAnchor, NewFileDefaultIntervalAndBadIds) {
  TempDir root;
  const auto home = root / "home" / "kyt";
  auto made = write_deadline_anchor_in(home, "abc-123", 0, BrainStartReason::Update, 42);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, (DeadlineAnchor{42, 5000}));
  EXPECT_EQ(testing::read_file(home / "deadline-abc-123.json"), R"({"anchor_ms":42,"interval_ms":5000})");
  // The id becomes part of a file name, so separators, dots alone and control characters are
  // refused.
  for (std::string_view bad : {"", "..", "../x", "a/b", "a\nb"}) {
    auto refused = write_deadline_anchor_in(home, bad, 0, BrainStartReason::Cold, 1);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, platform::PlatformErrc::InvalidInput);
  }
}

}  // namespace
}  // namespace kyt::proto
