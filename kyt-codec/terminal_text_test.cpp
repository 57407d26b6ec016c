#include "kyt-codec/terminal_text.h"

#include <gtest/gtest.h>

namespace kyt::proto {
namespace {

TEST(TerminalText, RemovesControlsKeepingLayoutWhereAsked) {
  struct Case {
    std::string in, safe, line;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a\tb\nc", "a\tb\nc", "abc"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m", "[31mred[0m"},
      {"bell\a del\x7f cr\r", "bell del cr", "bell del cr"},
      {"c1 \xc2\x9b" "x \xc2\x85" "y", "c1 x y", "c1 x y"},
      {"keep \xc2\xa0 and \xc3\xa9", "keep \xc2\xa0 and \xc3\xa9", "keep \xc2\xa0 and \xc3\xa9"},
      {"trailing \xc2", "trailing \xc2", "trailing \xc2"},
      // The ends of the C1 range go; the first character past it stays.
      {"\xc2\x80" "a\xc2\x9f" "b\xc2\xa0", "ab\xc2\xa0", "ab\xc2\xa0"},
      // Bidirectional controls go, their neighbours stay.
      {"\xe2\x80\xaa" "a\xe2\x80\xae" "b\xe2\x81\xa6" "c\xe2\x81\xa9" "d", "abcd", "abcd"},
      {"\xe2\x80\xa9" "\xe2\x80\xaf" "\xe2\x81\xa5" "\xe2\x81\xaa" "\xe2\x80\x94",
       "\xe2\x80\xa9" "\xe2\x80\xaf" "\xe2\x81\xa5" "\xe2\x81\xaa" "\xe2\x80\x94",
       "\xe2\x80\xa9" "\xe2\x80\xaf" "\xe2\x81\xa5" "\xe2\x81\xaa" "\xe2\x80\x94"},
      // The marks U+200E, U+061C and U+200F go; U+200D, U+2010 and U+061B stay.
      {"marks A\xe2\x80\x8e" "B\xd8\x9c" "C\xe2\x80\x8f" "D", "marks ABCD", "marks ABCD"},
      {"\xe2\x80\x8d" "\xe2\x80\x90" "\xd8\x9b", "\xe2\x80\x8d" "\xe2\x80\x90" "\xd8\x9b",
       "\xe2\x80\x8d" "\xe2\x80\x90" "\xd8\x9b"},
      {"cut \xe2\x80", "cut \xe2\x80", "cut \xe2\x80"},
      {"cut \xd8", "cut \xd8", "cut \xd8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_safe(c.in), c.safe) << c.in;
    EXPECT_EQ(terminal_safe_line(c.in), c.line) << c.in;
    EXPECT_EQ(has_control_chars(c.in), c.line != c.in) << c.in;
  }
}

TEST(TerminalText, EscapedFormTellsLookAlikesApart) {
  const std::pair<std::string, std::string> cases[] = {
      {"tool", "tool"},
      {std::string("tool\0", 5), "tool\\u0000"},
      {"tool\xe2\x80\xae", "tool\\u202e"},
      {"a\x1b]0;x\x07" "b\xc2\x85\xd8\x9c\x7f", "a\\u001b]0;x\\u0007b\\u0085\\u061c\\u007f"},
      // A backslash is doubled: a typed "\u202e" differs from the control.
      {"tool\\u202e", "tool\\\\u202e"},
      {"caf\xc3\xa9 \xe2\x80\x94", "caf\xc3\xa9 \xe2\x80\x94"},
  };
  for (const auto& [in, shown] : cases) EXPECT_EQ(terminal_escaped(in), shown) << in;
}

}  // namespace
}  // namespace kyt::proto
