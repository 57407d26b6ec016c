/*
 * Checks that the filter keeps a session's text, drops its control sequences and gives the same
 * result wherever the input is split.
 */
#include "kyt-cli/screen_code_filter.h"

#include <gtest/gtest.h>

namespace kyt::cli {
namespace {

TEST(ScreenCodeFilter, KeepsTheTextAndDropsEveryScreenCode) {
  // The split literals matter: a hex escape takes every hex digit after it, so "\x07" followed
  // directly by "a" would become one different escape.
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text and line breaks", "hello\r\nworld\n", "hello\r\nworld\n"},
      {"modes, colours, clears", "\x1b[?1049h\x1b[0m\x1b[2Jred \x1b[31mtext\x1b[0m\x1b[?25l", "red text"},
      {"a title up to BEL and a string up to ESC \\", "\x1b]2;title\x07" "a\x1bPq#1\x1b\\b", "ab"},
      {"short sequences", "\x1b" "7x\x1b" "8\x1b=y\x1b(Bz", "xyz"},
      {"a repaint reads row by row",
       "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H\x1b[1;1Hfirst row\x1b[2;1Hsecond\x1b[4;1Hfourth\x1b[4;7H",
       "first row\nsecond\nfourth\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScreenCodeFilter filter;
    EXPECT_EQ(filter.feed(k.in), k.out);
  }
}

// A sequence cut between two records is dropped whole, and its text after
// it is kept.
TEST(ScreenCodeFilter, ASequenceCutBetweenWritesIsHeldUntilItEnds) {
  const std::string whole = "a\x1b[38;5;208mb\x1b]0;t\x1b\\c\x1b[?2004hd";
  // Both ends are included, so one of the two feeds is empty at cut 0 and at the full length.
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A new filter each time, since sequence state carries over between feeds.
    ScreenCodeFilter filter;
    std::string out = filter.feed(whole.substr(0, cut));
    out += filter.feed(whole.substr(cut));
    EXPECT_EQ(out, "abcd");
  }
}

}  // namespace
}  // namespace kyt::cli
