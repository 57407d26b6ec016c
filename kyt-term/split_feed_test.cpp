// Output reaches the screen in pieces cut wherever the reads happen to end:
// every way of cutting a byte string must give the screen that the whole
// string gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kyt-term/screen.h"

namespace kyt::term {
namespace {

void expect_same(const Screen& a, const Screen& b, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(a.main_grid(), b.main_grid());
  EXPECT_EQ(a.alternate_grid(), b.alternate_grid());
  EXPECT_EQ(a.cursor(), b.cursor());
  EXPECT_EQ(a.saved_cursor(), b.saved_cursor());
  EXPECT_EQ(a.pen(), b.pen());
  EXPECT_EQ(a.title(), b.title());
  EXPECT_EQ(a.scroll_top(), b.scroll_top());
  EXPECT_EQ(a.scroll_bottom(), b.scroll_bottom());
  EXPECT_EQ(a.alternate_active(), b.alternate_active());
  EXPECT_EQ(a.cursor_visible(), b.cursor_visible());
  EXPECT_EQ(a.wrap_pending(), b.wrap_pending());
}

const std::vector<std::string>& tricky_inputs() {
  static const std::vector<std::string> inputs = {
      // SGR in both colour forms, then text.
      "\x1b[1;38;2;300;20;10;48:2::1:2:3mA\x1b[38:5:200;4mB\x1b[mC",
      // Title with UTF-8 ended by ST, then a title ended by BEL.
      "\x1b]2;t\xc3\xa9st;x\x1b\\ok\x1b]0;\xe4\xb8\xad\x07",
      // Wide and combining characters across the right edge.
      "abcdefg\xe4\xb8\xad\xe6\x96\x87" "e\xcc\x81\xf0\x9f\x98\x80z",
      // Invalid UTF-8 broken by controls and escapes.
      "\xe4\xb8\x1b[2J\xf0\x9f\x98\r\xc3\n\x80\xff\xed\xa0\x80q",
      // DCS and APC bodies that look like sequences, CAN inside a CSI.
      "\x1bP1$r\x1b[31m\x1b\\x\x1b_G\x1b[2Jdata\x1b\\y\x1b[12\x18" "z",
      // Alternate screen, scroll region, line ops, save/restore.
      "top\x1b[2;4r\x1b[?1049h\x1b[3;1Hrow\x1b[L\x1b[2M\x1b" "7\x1b[4;2H\x1b" "8x\x1b[?1049l",
      // Many parameters, saturation, cursor query and private sequences.
      "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31;"
      "32;33;34m\x1b[99999999;77777H\x1b[6n\x1b[>4;2m\x1b[?25l\x1b[ q",
  };
  return inputs;
}

TEST(SplitFeed, EveryCutPointGivesTheSameScreen) {
  for (const std::string& input : tricky_inputs()) {
    Screen whole(4, 9);
    whole.feed(input);
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
      Screen split(4, 9);
      split.feed(std::string_view(input).substr(0, cut));
      split.feed(std::string_view(input).substr(cut));
      expect_same(whole, split, "cut at " + std::to_string(cut) + " of: " + input);
    }
  }
}

TEST(SplitFeed, ByteAtATimeAndEveryPairOfCuts) {
  for (const std::string& input : tricky_inputs()) {
    Screen whole(4, 9);
    whole.feed(input);

    Screen bytes(4, 9);
    for (char c : input) bytes.feed(std::string_view(&c, 1));
    expect_same(whole, bytes, "byte at a time: " + input);

    for (std::size_t a = 1; a < input.size(); ++a) {
      for (std::size_t b = a + 1; b < input.size(); b += 3) {
        Screen three(4, 9);
        std::string_view v(input);
        three.feed(v.substr(0, a));
        three.feed(v.substr(a, b - a));
        three.feed(v.substr(b));
        if (::testing::Test::HasFailure()) return;
        expect_same(whole, three, "cuts " + std::to_string(a) + "," + std::to_string(b));
      }
    }
  }
}

}  // namespace
}  // namespace kyt::term
