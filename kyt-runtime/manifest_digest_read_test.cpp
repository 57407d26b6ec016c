// The `digest` and `history` tables.
#include <gtest/gtest.h>

#include "kyt-runtime/manifest_test_support.h"

namespace kyt::runtime {
namespace {

using testing::expect_faults;
using testing::kAdapter;
using testing::read_same;

// Covers the fallback strategy, the array form and writing the section back to a value tree.
TEST(DigestSection, ReadsWithDefaults) {
  const Manifest none = read_same(kAdapter);
  EXPECT_FALSE(none.digest);
  EXPECT_FALSE(none.history);
  // The unknown key window is ignored, and an extractor made of spaces is kept as it is, neither
  // trimmed nor treated as missing.
  EXPECT_EQ(read_same("[digest]\nextractor = \"   \"\nwindow = 1\n" + kAdapter).digest,
            (DigestSection{.extractor = "   "}));
  // Zero, false and the empty string count as set values, so these optionals hold something and
  // differ from those of the previous case.
  EXPECT_EQ(read_same("[digest]\nstrategy = \"fetcher\"\nextractor = \"e\"\nsource = \"\"\n"
                      "window_turns = 0\narg_truncation = 0\nsprint_collapse = false\n" +
                      kAdapter)
                .digest,
            (DigestSection{DigestStrategy::fetcher, "e", "", 0, 0, false}));
  EXPECT_EQ(read_same("digest = [\"fetcher\", \"e\"]\n" + kAdapter).digest,
            (DigestSection{DigestStrategy::fetcher, "e"}));
  // The written table contains the defaulted strategy although the text never set it, while the
  // four unset optionals are left out.
  auto tree = manifest_to_value(read_same("[digest]\nextractor = \"e\"\n" + kAdapter));
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->as_table().at("digest"),
            TomlValue(TomlValue::Table{{"strategy", "locate_normalize"}, {"extractor", "e"}}));
}

// The same native strategy is read from a plain string, from a table with an empty payload and
// from a one-element array. One element is enough because strategy is the only required field and
// comes first.
TEST(HistorySection, ReadsWithDefaults) {
  EXPECT_EQ(read_same("[history]\nstrategy = \"native\"\npath = 1\n" + kAdapter).history,
            History{HistoryStrategy::native});
  EXPECT_EQ(read_same("[history]\nstrategy = { native = {} }\n" + kAdapter).history,
            History{HistoryStrategy::native});
  EXPECT_EQ(read_same("history = [\"native\"]\n" + kAdapter).history,
            History{HistoryStrategy::native});
  EXPECT_EQ(read_same("[history]\nstrategy = \"locate_normalize\"\nfetcher = \"f\"\n"
                      "locate_template = \"l\"\nnormalize_command = \"n\"\n" +
                      kAdapter)
                .history,
            (History{HistoryStrategy::locate_normalize, "f", "l", "n"}));
}

// Both [] and ["fetcher"] report length 1. With no elements, strategy at position 0 takes its
// default, so the first gap that matters is extractor at position 1.
TEST(DigestSection, Faults) {
  const std::string d = "[digest]\nextractor = \"e\"\n";
  expect_faults({
      {"[digest]\n" + kAdapter, "missing field `extractor`", 1, 1, "digest"},
      {"digest = [\"fetcher\"]\n" + kAdapter,
       "invalid length 1, expected struct Digest with 6 elements", 1, 10, "digest"},
      {"digest = []\n" + kAdapter, "invalid length 1, expected struct Digest with 6 elements", 1,
       10, "digest"},
      {"digest = true\n" + kAdapter, "invalid type: boolean `true`, expected struct Digest", 1, 10,
       "digest"},
      {d + "strategy = \"native\"\n" + kAdapter,
       "unknown variant `native`, expected `locate_normalize` or `fetcher`", 3, 12,
       "digest.strategy"},
      {d + "window_turns = -1\n" + kAdapter, "invalid value: integer `-1`, expected usize", 3, 16,
       "digest.window_turns"},
      {d + "window_turns = \"20\"\n" + kAdapter, "invalid type: string \"20\", expected usize", 3,
       16, "digest.window_turns"},
      {d + "arg_truncation = 2.5\n" + kAdapter,
       "invalid type: floating point `2.5`, expected usize", 3, 18, "digest.arg_truncation"},
      {d + "sprint_collapse = \"true\"\n" + kAdapter,
       "invalid type: string \"true\", expected a boolean", 3, 19, "digest.sprint_collapse"},
      {d + "source = [\"s\"]\n" + kAdapter, "invalid type: sequence, expected a string", 3, 10,
       "digest.source"},
      // A bad value comes before the missing extractor.
      {"[digest]\nsource = 1\n" + kAdapter, "invalid type: integer `1`, expected a string", 2, 10,
       "digest.source"},
  });
}

// An empty array reports length 0 here, unlike digest, because the required field is the first
// one. The last entry shows that fetcher is type-checked even when the strategy is native.
TEST(HistorySection, Faults) {
  expect_faults({
      {"[history]\n" + kAdapter, "missing field `strategy`", 1, 1, "history"},
      {"history = []\n" + kAdapter, "invalid length 0, expected struct History with 4 elements", 1,
       11, "history"},
      {"history = \"native\"\n" + kAdapter,
       "invalid type: string \"native\", expected struct History", 1, 11, "history"},
      {"[history]\nstrategy = \"Native\"\n" + kAdapter,
       "unknown variant `Native`, expected one of `fetcher`, `locate_normalize`, `native`", 2, 12,
       "history.strategy"},
      {"[history]\nstrategy = \"native\"\nfetcher = 1\n" + kAdapter,
       "invalid type: integer `1`, expected a string", 3, 11, "history.fetcher"},
  });
}

// The two readers treat an unquoted datetime differently when a string is expected.
TEST(DigestSection, DatetimeSourceOnTheValueRoute) {
  const std::string text = "[digest]\nextractor = \"e\"\nsource = 2024-01-02T03:04:05\n" + kAdapter;
  auto doc = read_manifest_document(text);
  ASSERT_FALSE(doc);
  // The document reader sees the datetime as a map, so reading it as text fails.
  EXPECT_EQ(doc.error().message, "invalid type: map, expected a string");
  auto val = testing::read_value_route(text);
  ASSERT_TRUE(val);
  // The value route delivers the datetime as text, here with the same characters as in the source.
  EXPECT_EQ(val->digest->source, "2024-01-02T03:04:05");
}

}  // namespace
}  // namespace kyt::runtime
