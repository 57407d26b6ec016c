// The cell buffer, its diff output, the band layout and the widgets.
#include "kyt-term/cell_buffer.h"

#include <gtest/gtest.h>

#include <array>

#include "kyt-term/layout.h"
#include "kyt-term/screen.h"
#include "kyt-term/widgets.h"

namespace kyt::term {
namespace {

// What a terminal shows after `bytes`, through the session screen model.
std::string shown(std::uint16_t cols, std::uint16_t rows, std::string_view bytes) {
  // Screen takes rows before columns, and so does cell(y, x), the reverse of CellBuffer. Marks are
  // not read back, so the comparison suits frames without them.
  Screen screen(rows, cols);
  screen.feed(bytes);
  std::string out;
  for (std::uint16_t y = 0; y < rows; ++y) {
    std::string row;
    for (std::uint16_t x = 0; x < cols; ++x) {
      const Cell& c = screen.cell(y, x);
      if (c.width == Cell::Width::WideTail) continue;
      proto::append_utf8(row, c.ch);
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out += row + "\n";
  }
  return out;
}

TEST(CellBuffer, PutCutsAtTheEdgeAndKeepsWideCharactersWhole) {
  CellBuffer buf(8, 3);
  EXPECT_EQ(buf.put(0, 0, "abcdefghij", {}, 8), 8);
  // "a" takes column 0 and the first wide character columns 1 and 2. The second would reach past
  // the end, so 3 is returned and the "x" behind it is not drawn either.
  EXPECT_EQ(buf.put(0, 1, "a\u4E2D\u6587x", {}, 4), 3);  // the second wide character does not fit
  // Only the ESC byte is dropped; "[1m" stays as plain text, which makes 1 + 3 + 1 = 5 columns.
  EXPECT_EQ(buf.put(0, 2, "e\u0301\x1b[1m!", {}, 8), 5);  // a mark rides on its letter; controls dropped
  EXPECT_EQ(buf.text(), "abcdefgh\na\u4E2D\ne\u0301[1m!\n");
  EXPECT_EQ(buf.at(1, 1).width, Cell::Width::Wide);
  EXPECT_EQ(buf.at(2, 1).width, Cell::Width::WideTail);
  EXPECT_EQ(text_width("a\u4E2D\u0301"), 3u);
}

TEST(CellBuffer, DiffWritesOnlyChangedCellsAndReproducesTheFrame) {
  CellBuffer before(10, 3);
  before.put(0, 0, "hello", {}, 10);
  before.put(0, 1, "\u4E2D\u6587 wide", {}, 10);
  CellBuffer after = before;
  CellStyle red;
  red.fg = Color::indexed(1);
  red.bold = true;
  after.put(1, 0, "E", red, 10);
  after.put(0, 1, "ab", {}, 10);  // narrow over a wide character
  after.put(8, 2, "\u4E2D", {}, 10);

  const std::string diff = frame_diff(before, after);
  EXPECT_EQ(diff.find("llo"), std::string::npos);
  EXPECT_NE(diff.find("\x1b[0;1;38;5;1mE"), std::string::npos) << diff;
  EXPECT_TRUE(frame_diff(after, after).empty());
  // The diff is fed after the full old frame, just as a terminal would receive it, and must lead
  // to the same picture as the new frame.
  EXPECT_EQ(shown(10, 3, frame_full(before) + diff), after.text());
  EXPECT_EQ(shown(10, 3, frame_full(after)), after.text());
  CellStyle amber;
  amber.fg = Color::rgb(255, 176, 0);
  amber.dim = true;
  EXPECT_EQ(ui_sgr(amber), "\x1b[0;2;38;2;255;176;0m");
}

TEST(Layout, BandsAndHalves) {
  constexpr std::array kThree{Band::fixed(1), Band::rest(), Band::fixed(1)};
  EXPECT_EQ(split_rows({0, 0, 100, 30}, kThree),
            (std::vector<Rect>{{0, 0, 100, 1}, {0, 1, 100, 28}, {0, 29, 100, 1}}));
  // Five rows meet 7 + 1 fixed ones: the rest band keeps 1, the first band gets the remaining 4
  // and the last none.
  constexpr std::array kPanel{Band::fixed(7), Band::rest(), Band::fixed(1)};
  // Too small: the rest band keeps a row, the fixed bands shrink from the bottom.
  EXPECT_EQ(split_rows({0, 0, 10, 5}, kPanel), (std::vector<Rect>{{0, 0, 10, 4}, {0, 4, 10, 1}, {0, 5, 10, 0}}));
  constexpr std::array kTwoRests{Band::rest(), Band::rest()};
  // The odd row goes to the first rest band, whereas split_halves gives the odd column of 101 to
  // the right half.
  EXPECT_EQ(split_rows({0, 2, 4, 5}, kTwoRests), (std::vector<Rect>{{0, 2, 4, 3}, {0, 5, 4, 2}}));
  EXPECT_EQ(split_halves({0, 1, 101, 28}), (std::pair<Rect, Rect>{{0, 1, 50, 28}, {50, 1, 51, 28}}));
}

TEST(Widgets, BoxTitleCutAndWrappedText) {
  CellBuffer buf(14, 6);
  // The border takes one cell on each side, which leaves 12 by 4, and the title is cut to the same
  // 12 columns.
  const Rect inner = draw_box(buf, {0, 0, 14, 6}, "A long title here");
  EXPECT_EQ(inner, (Rect{1, 1, 12, 4}));
  const std::vector<Line> lines{
      Line{Span{"status: ", fg(Color::indexed(8))}, Span{"ONLINE", bold({})}},
      Line{Span{"one two three fourfivesixseven", {}}},
  };
  // "status: ONLINE" needs 14 columns and breaks at the space; "one two three" needs 13, so
  // "three" moves down. The 16-letter word then finds no row left.
  draw_wrapped(buf, inner, lines);
  EXPECT_EQ(buf.text(),
            "\u250CA long title\u2510\n"
            "\u2502status:     \u2502\n"
            "\u2502ONLINE      \u2502\n"
            "\u2502one two     \u2502\n"
            "\u2502three       \u2502\n"
            "\u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2518\n");
  // Column 1 of row 2 holds the "O" of ONLINE, so a span keeps its style across the break.
  EXPECT_TRUE(buf.at(1, 2).style.bold);
  EXPECT_FALSE(buf.at(1, 1).style.bold);

  CellBuffer narrow(5, 2);  // a word wider than the area is broken
  const std::vector<Line> long_word{Line{Span{"abcdefgh", {}}}};
  draw_wrapped(narrow, {0, 0, 5, 2}, long_word);
  EXPECT_EQ(narrow.text(), "abcde\nfgh\n");

  CellBuffer cut(6, 2);
  const std::vector<Line> many{Line{Span{"abcdefgh", {}}}, Line{Span{"x", {}}}, Line{Span{"hidden", {}}}};
  // Here a long line is cut instead of wrapped, and the third line falls outside the two rows.
  draw_lines(cut, {0, 0, 6, 2}, many);
  EXPECT_EQ(cut.text(), "abcdef\nx\n");
}

}  // namespace
}  // namespace kyt::term
