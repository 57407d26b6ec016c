/*
 * Checks the date conversion at calendar edges, the floor of zero for times before 1970 and the
 * shape of the texts made from the running clock.
 */
#include "kyt-store/time_texts.h"

#include <gtest/gtest.h>

#include <cctype>

namespace kyt::store {
namespace {

TEST(TimeTexts, CivilDates) {
  struct Case {
    std::uint64_t secs;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},   // leap day of a 400-year
      {1709164800, "2024-02-29T00:00:00Z"},
      {951868799, "2000-02-29T23:59:59Z"},
      {951868800, "2000-03-01T00:00:00Z"},   // the second after the leap day
      {4107542399, "2100-02-28T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is not a leap year
      {1700000000, "2023-11-14T22:13:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
  };
  // The seconds are streamed so that a failing row names its input.
  for (const Case& c : cases) EXPECT_EQ(utc_text_from_unix(c.secs), c.text) << c.secs;
}

TEST(TimeTexts, ClockBeforeEpochReadsAsZero) {
  auto before = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  EXPECT_EQ(unix_seconds(before), 0u);
  EXPECT_EQ(unix_millis(before), 0u);
}

TEST(TimeTexts, NowTextsHaveTheirForms) {
  std::string t = utc_now_text();
  // ASSERT ends the test on a wrong length, because the indexing below needs the full text.
  ASSERT_EQ(t.size(), 20u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t.back(), 'Z');
  std::string s = unix_seconds_text();
  ASSERT_FALSE(s.empty());
  // Holds while the machine's clock is past the first second of 1970; before that the text is "0".
  EXPECT_NE(s.front(), '0');
  for (char c : s) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)));
}

}  // namespace
}  // namespace kyt::store
