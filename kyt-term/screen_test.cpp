/*
 * Feeds terminal output to a Screen and compares the resulting grid, cursor, pen, modes, scroll
 * region and title with exact expected values. Most tests pass a table of cases to run_cases,
 * which gives each case a new Screen, feeds its input in one call and hands the result to the
 * case's check. Tests that need several steps, such as a resize between feeds or a UTF-8 character
 * split across feeds, drive a Screen directly. Escape sequences count rows and columns from 1
 * while the accessors count from 0, so CSI 3;4 H is expected as CursorPos{2, 3}.
 */
#include "kyt-term/screen.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kyt::term {
namespace {

// Palette index 1 is what SGR 31 and 41 select (31 - 30 and 41 - 40), so inputs using either are
// compared with this.
constexpr Color kRed = Color::indexed(1);

CellStyle bg_style(Color bg) {
  CellStyle s;
  s.bg = bg;
  return s;
}

// An erased cell is a narrow space that keeps the background and nothing else from the pen.
// Because all other style fields stay at their defaults, an erase that also carried bold or a
// foreground would fail the comparison.
Cell erase_cell(Color bg) { return Cell{U' ', {}, bg_style(bg), Cell::Width::Narrow}; }

// Compares whole cells, style and width included, so a row of red spaces differs from a row of
// default blanks. row_text could not tell the two apart.
bool row_is(const Screen& s, std::size_t row, const Cell& cell) {
  for (std::size_t c = 0; c < s.cols(); ++c) {
    if (!(s.cell(row, c) == cell)) return false;
  }
  return true;
}

// Builds "line0", "line1" and so on, one per row. There is no line break after the last one, so
// filling a screen of n rows does not scroll it. On the five-column screens used here each line
// fills its row and leaves a wrap pending; the CR cancels that, otherwise the text would drift
// down by an extra row. CR is also needed because LF alone keeps the column.
std::string fill_rows(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "\r\n" : "") + std::string("line") + std::to_string(i);
  return out;
}

struct ScreenCase {
  const char* name;
  std::uint16_t rows;
  std::uint16_t cols;
  // Literals are split after a hex escape when the next character is itself a hex digit. Written
  // as one piece, "\x1b" "7" would be read as a single escape with the value 0x1b7. An input given
  // as a plain literal must not contain a NUL byte, since conversion to std::string stops there.
  std::string input;
  std::function<void(const Screen&)> check;
};

// No state carries over between cases, so they can be reordered or removed freely. EXPECT failures
// do not stop the loop, and the trace adds the case name to each failure message.
void run_cases(const std::vector<ScreenCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s(c.rows, c.cols);
    s.feed(c.input);
    c.check(s);
  }
}

TEST(Screen, StartsBlank) {
  // A size of zero is raised to one in both directions, so cell (0, 0) and a valid cursor position
  // exist even then.
  Screen s(0, 0);
  EXPECT_EQ(s.rows(), 1);
  EXPECT_EQ(s.cols(), 1);
  Screen t(24, 80);
  EXPECT_EQ(t.cursor(), (CursorPos{0, 0}));
  EXPECT_TRUE(t.cursor_visible());
  EXPECT_FALSE(t.title());
  EXPECT_EQ(t.scroll_top(), 0);
  // The region bounds are zero-based and inclusive: 24 rows give 0 to 23.
  EXPECT_EQ(t.scroll_bottom(), 23);
  EXPECT_TRUE(row_is(t, 23, Cell::blank()));
}

// The HT cases rely on tab stops at multiples of 8. From column 3 the next stop is 8; from column
// 75 (CSI 76 G) it would be 80, past the end, so the cursor stops at 79.
TEST(Screen, WrapAndControls) {
  run_cases({
      {"last column leaves wrap pending", 3, 80, std::string(80, 'x'),
       [](const Screen& s) {
         // The cursor stays on the last column, not one past it. The full line is remembered by
         // the wrap_pending flag, and the wrap happens when another character is printed.
         EXPECT_EQ(s.cursor(), (CursorPos{0, 79}));
         EXPECT_TRUE(s.wrap_pending());
       }},
      {"next character lands on the next line", 3, 80, std::string(80, 'x') + "y",
       [](const Screen& s) {
         EXPECT_EQ(s.cell(1, 0).ch, U'y');
         EXPECT_EQ(s.cursor(), (CursorPos{1, 1}));
       }},
      {"at the scroll bottom the region scrolls first", 2, 4, "ab\r\nwxyzQ",
       [](const Screen& s) {
         // "wxyz" fills row 1, the bottom. Printing Q needs a new line, so the region scrolls up
         // first: "ab" is lost, "wxyz" moves to row 0 and Q starts row 1.
         EXPECT_EQ(s.row_text(0), "wxyz");
         EXPECT_EQ(s.row_text(1), "Q");
       }},
      {"BS clears wrap pending", 3, 80, std::string(80, 'x') + "\b",
       [](const Screen& s) {
         EXPECT_FALSE(s.wrap_pending());
         EXPECT_EQ(s.cursor().col, 78);
       }},
      {"CR LF at the bottom scrolls in erase cells", 2, 5, "\x1b[41mab\r\ncd\r\n",
       [](const Screen& s) {
         // The second CR LF arrives on the last row and pushes "ab" out. The row that appears
         // takes the red background of the current pen, not the default one.
         EXPECT_EQ(s.row_text(0), "cd");
         EXPECT_TRUE(row_is(s, 1, erase_cell(kRed)));
       }},
      {"HT from column 3", 1, 80, "abc\t",
       [](const Screen& s) { EXPECT_EQ(s.cursor().col, 8); }},
      {"HT from column 75 and 79", 1, 80, "\x1b[76G\t",
       [](const Screen& s) { EXPECT_EQ(s.cursor().col, 79); }},
      {"HT at the last column stays", 1, 80, "\x1b[80G\t",
       [](const Screen& s) { EXPECT_EQ(s.cursor().col, 79); }},
      {"LF keeps the column; VT and FF act as LF", 4, 10, "ab\ncd\x0b" "e\x0c" "f",
       [](const Screen& s) {
         // Each line feed keeps the column, so "cd" starts at column 2, "e" at 4 and "f" at 5.
         // row_text keeps leading spaces and drops trailing blanks.
         EXPECT_EQ(s.row_text(1), "  cd");
         EXPECT_EQ(s.row_text(2), "    e");
         EXPECT_EQ(s.row_text(3), "     f");
       }},
      {"BEL and other controls are ignored", 1, 10, "a\x07\x01" "b",
       [](const Screen& s) { EXPECT_EQ(s.row_text(0), "ab"); }},
      {"LF below the region moves to the last row and stops", 6, 10,
       "\x1b[1;3r\x1b[5;1H\n\n\nz",
       [](const Screen& s) {
         // The region is rows 0 to 2 and the cursor starts on row 4, below it. The first LF
         // reaches row 5 and the other two have no effect, neither moving nor scrolling. The
         // cursor is placed after the region is set because setting a region moves it.
         EXPECT_EQ(s.cursor(), (CursorPos{5, 1}));
         EXPECT_EQ(s.row_text(5), "z");
       }},
  });
}

// Parameters of 0 or none count as 1: from row 4, CSI 0 A and CSI A together reach row 2. In the
// "B e C a D" case the rows add to 2 + 1 = 3 and the columns to 3 + 2 - 1 = 4.
TEST(Screen, CursorMoves) {
  run_cases({
      {"CSI 0 A and CSI A move up by 1", 10, 10, "\x1b[5;5H\x1b[0A\x1b[A",
       [](const Screen& s) { EXPECT_EQ(s.cursor(), (CursorPos{2, 4})); }},
      {"CSI 0;0 H homes", 10, 10, "\x1b[5;5H\x1b[0;0H",
       [](const Screen& s) { EXPECT_EQ(s.cursor(), (CursorPos{0, 0})); }},
      {"moves clamp at the edges", 10, 10, "\x1b[99;99H",
       [](const Screen& s) { EXPECT_EQ(s.cursor(), (CursorPos{9, 9})); }},
      {"up ignores the scroll region", 10, 10, "\x1b[3;6r\x1b[4;1H\x1b[9A",
       [](const Screen& s) { EXPECT_EQ(s.cursor().row, 0); }},
      {"B e C a D", 10, 10, "\x1b[2B\x1b[e\x1b[3C\x1b[2a\x1b[D",
       [](const Screen& s) { EXPECT_EQ(s.cursor(), (CursorPos{3, 4})); }},
      {"E and F go to column 0", 10, 10, "\x1b[5;5H\x1b[2E",
       [](const Screen& s) { EXPECT_EQ(s.cursor(), (CursorPos{6, 0})); }},
      {"F", 10, 10, "\x1b[5;5H\x1b[9F", [](const Screen& s) { EXPECT_EQ(s.cursor(), (CursorPos{0, 0})); }},
      {"G ` d f", 10, 10, "\x1b[4G\x1b[7`\x1b[3d\x1b[2;2f\x1b[5G",
       [](const Screen& s) { EXPECT_EQ(s.cursor(), (CursorPos{1, 4})); }},
      {"a move clears wrap pending", 2, 3, "abc\x1b[D",
       [](const Screen& s) {
         // The move is counted from the last column itself, 2 to 1; the pending wrap does not add
         // a step.
         EXPECT_FALSE(s.wrap_pending());
         EXPECT_EQ(s.cursor().col, 1);
       }},
      {"ESC 7 / ESC 8 save and restore", 10, 10, "\x1b[3;4H\x1b" "7\x1b[H\x1b" "8",
       [](const Screen& s) {
         EXPECT_EQ(s.cursor(), (CursorPos{2, 3}));
         // Restoring with ESC 8 keeps the saved position, unlike leaving the alternate screen
         // through mode 1049, which uses it up.
         EXPECT_EQ(s.saved_cursor(), (CursorPos{2, 3}));
       }},
      {"ESC 8 with nothing saved does nothing", 10, 10, "\x1b[3;4H\x1b" "8",
       [](const Screen& s) { EXPECT_EQ(s.cursor(), (CursorPos{2, 3})); }},
      {"ESC D and ESC E", 10, 10, "\x1b[1;5H\x1b" "D\x1b" "E",
       [](const Screen& s) { EXPECT_EQ(s.cursor(), (CursorPos{2, 0})); }},
  });
}

TEST(Screen, EraseInsertDelete) {
  run_cases({
      {"CSI 2 J with a red background pen", 3, 4, "abcd\x1b[41m\x1b[2J",
       [](const Screen& s) {
         // Erasing the whole display fills with the pen's background but does not home the cursor,
         // which stays where "abcd" left it.
         for (int r = 0; r < 3; ++r) EXPECT_TRUE(row_is(s, r, erase_cell(kRed)));
         EXPECT_EQ(s.cursor(), (CursorPos{0, 3}));
       }},
      {"J 0 from the cursor", 3, 4, "abcd\r\nefgh\r\nijkl\x1b[2;3H\x1b[J",
       [](const Screen& s) {
         // The cursor is at (1, 2) and its own cell belongs to the erased range, so "g" goes as
         // well as "h". With J 1 the cursor cell is included too, which leaves just "h" on that
         // row.
         EXPECT_EQ(s.row_text(0), "abcd");
         EXPECT_EQ(s.row_text(1), "ef");
         EXPECT_EQ(s.row_text(2), "");
       }},
      {"J 1 up to the cursor", 3, 4, "abcd\r\nefgh\r\nijkl\x1b[2;3H\x1b[1J",
       [](const Screen& s) {
         EXPECT_EQ(s.row_text(0), "");
         EXPECT_EQ(s.row_text(1), "   h");
         EXPECT_EQ(s.row_text(2), "ijkl");
       }},
      {"K 0, 1, 2", 3, 5, "abcde\x1b[1;3H\x1b[K\r\n12345\x1b[2;3H\x1b[1K\r\nxyz\x1b[2K",
       [](const Screen& s) {
         EXPECT_EQ(s.row_text(0), "ab");
         EXPECT_EQ(s.row_text(1), "   45");
         EXPECT_EQ(s.row_text(2), "");
       }},
      {"@ inserts erase cells", 1, 6, "abcdef\x1b[1;2H\x1b[44m\x1b[2@",
       [](const Screen& s) {
         // Two cells are inserted at column 1, "bcd" moves to columns 3 to 5, and "ef" falls off
         // the end instead of wrapping. The gap gets the pen's background, index 44 - 40 = 4.
         EXPECT_EQ(s.row_text(0), "a  bcd");
         EXPECT_EQ(s.cell(0, 1), erase_cell(Color::indexed(4)));
       }},
      {"@ capped at the row end", 1, 6, "abcdef\x1b[1;5H\x1b[60000@",
       [](const Screen& s) { EXPECT_EQ(s.row_text(0), "abcd"); }},
      {"P deletes", 1, 6, "abcdef\x1b[1;2H\x1b[2P",
       [](const Screen& s) { EXPECT_EQ(s.row_text(0), "adef"); }},
      {"X erases without moving", 1, 6, "abcdef\x1b[1;2H\x1b[3X",
       [](const Screen& s) {
         // Unlike P, X shifts nothing: columns 1 to 3 become blank and "ef" stays in place.
         EXPECT_EQ(s.row_text(0), "a   ef");
         EXPECT_EQ(s.cursor().col, 1);
       }},
      {"X stops at the row end", 1, 6, "abcdef\x1b[1;5H\x1b[65535X",
       [](const Screen& s) { EXPECT_EQ(s.row_text(0), "abcd"); }},
      {"L inserts lines in the region", 5, 5, fill_rows(5) + "\x1b[2;4r\x1b[3;1H\x1b[L",
       [](const Screen& s) {
         // The region is rows 1 to 3 with the cursor on row 2. line2 moves down to row 3 and line3
         // is pushed out of the region, while line4 below it must not move.
         EXPECT_EQ(s.row_text(1), "line1");
         EXPECT_EQ(s.row_text(2), "");
         EXPECT_EQ(s.row_text(3), "line2");
         EXPECT_EQ(s.row_text(4), "line4");
       }},
      {"M deletes lines in the region", 5, 5, fill_rows(5) + "\x1b[2;4r\x1b[2;1H\x1b[2M",
       [](const Screen& s) {
         EXPECT_EQ(s.row_text(1), "line3");
         EXPECT_EQ(s.row_text(2), "");
         EXPECT_EQ(s.row_text(3), "");
         EXPECT_EQ(s.row_text(4), "line4");
       }},
      {"L outside the region does nothing", 5, 5, fill_rows(5) + "\x1b[2;3r\x1b[5;1H\x1b[L",
       [](const Screen& s) { EXPECT_EQ(s.row_text(4), "line4"); }},
      {"S and T scroll the region", 4, 5, fill_rows(4) + "\x1b[2S",
       [](const Screen& s) {
         EXPECT_EQ(s.row_text(0), "line2");
         EXPECT_EQ(s.row_text(2), "");
       }},
      {"T", 4, 5, fill_rows(4) + "\x1b[T",
       [](const Screen& s) {
         EXPECT_EQ(s.row_text(0), "");
         EXPECT_EQ(s.row_text(1), "line0");
       }},
      {"huge S clears the region only", 4, 5, fill_rows(4) + "\x1b[2;3r\x1b[65535S",
       [](const Screen& s) {
         // The count is far larger than the two-row region. Both of its rows end up blank and the
         // rows outside it are untouched.
         EXPECT_EQ(s.row_text(0), "line0");
         EXPECT_EQ(s.row_text(1), "");
         EXPECT_EQ(s.row_text(2), "");
         EXPECT_EQ(s.row_text(3), "line3");
       }},
      {"ESC M at the top scrolls down", 3, 5, fill_rows(3) + "\x1b[H\x1bM",
       [](const Screen& s) {
         EXPECT_EQ(s.row_text(0), "");
         EXPECT_EQ(s.row_text(1), "line0");
       }},
      {"ESC M elsewhere moves up", 3, 5, "\x1b[3;1H\x1bM",
       [](const Screen& s) { EXPECT_EQ(s.cursor().row, 1); }},
  });
}

TEST(Screen, ScrollRegion) {
  run_cases({
      {"top not above bottom changes nothing", 24, 80, "\x1b[3;3H\x1b[5;1r",
       [](const Screen& s) {
         // A region with its top below its bottom is rejected as a whole, so the cursor does not
         // move either.
         EXPECT_EQ(s.scroll_top(), 0);
         EXPECT_EQ(s.scroll_bottom(), 23);
         EXPECT_EQ(s.cursor(), (CursorPos{2, 2}));
       }},
      {"2;24 r", 24, 80, "\x1b[2;24r",
       [](const Screen& s) {
         EXPECT_EQ(s.scroll_top(), 1);
         EXPECT_EQ(s.scroll_bottom(), 23);
         // An accepted region puts the cursor at the first column of the region's top row, here
         // row 1, and not at the top left of the screen.
         EXPECT_EQ(s.cursor(), (CursorPos{1, 0}));
       }},
      {"bottom past the screen changes nothing", 24, 80, "\x1b[2;25r",
       [](const Screen& s) { EXPECT_EQ(s.scroll_bottom(), 23); }},
      {"? r is ignored", 24, 80, "\x1b[?2;5r", [](const Screen& s) { EXPECT_EQ(s.scroll_top(), 0); }},
      {"LF at the region bottom scrolls only the region", 5, 5,
       fill_rows(5) + "\x1b[2;4r\x1b[4;1H\n",
       [](const Screen& s) {
         EXPECT_EQ(s.row_text(0), "line0");
         EXPECT_EQ(s.row_text(1), "line2");
         EXPECT_EQ(s.row_text(3), "");
         EXPECT_EQ(s.row_text(4), "line4");
       }},
  });
}

// The extended colour cases fix how many parameters 38 and 48 consume, because a wrong count would
// turn colour values into style flags or swallow real flags. Values are cut to eight bits, so 300
// becomes 300 - 256 = 44.
TEST(Screen, Sgr) {
  auto fg = [](const Screen& s) { return s.pen().fg; };
  run_cases({
      {"no parameters resets", 1, 5, "\x1b[1;31m\x1b[m",
       [](const Screen& s) { EXPECT_EQ(s.pen(), CellStyle{}); }},
      {"flags on and off", 1, 5, "\x1b[1;2;3;4;5;7;8;9m\x1b[22;24;28m",
       [](const Screen& s) {
         // A single 22 turns off both 1 and 2, and 24 and 28 turn off 4 and 8. The flags from 3,
         // 5, 7 and 9 remain; comparing the whole style catches one left on by mistake.
         CellStyle want;
         want.italic = want.blink = want.inverse = want.strikethrough = true;
         EXPECT_EQ(s.pen(), want);
       }},
      {"basic and bright colours", 1, 5, "\x1b[35;102m",
       [](const Screen& s) {
         EXPECT_EQ(s.pen().fg, Color::indexed(5));
         // Bright backgrounds start at 100 and map to the upper eight palette entries: 102 - 100 +
         // 8 = 10.
         EXPECT_EQ(s.pen().bg, Color::indexed(10));
       }},
      {"39 and 49", 1, 5, "\x1b[31;41m\x1b[39;49m",
       [](const Screen& s) { EXPECT_EQ(s.pen(), CellStyle{}); }},
      {"38;2 takes values to their low 8 bits", 1, 5, "\x1b[38;2;300;20;10m",
       [fg](const Screen& s) { EXPECT_EQ(fg(s), Color::rgb(44, 20, 10)); }},
      {"38;5 at the end leaves the colour", 1, 5, "\x1b[32m\x1b[38;5m",
       [fg](const Screen& s) { EXPECT_EQ(fg(s), Color::indexed(2)); }},
      {"38;1 leaves the colour and sets bold", 1, 5, "\x1b[32m\x1b[38;1m",
       [fg](const Screen& s) {
         // The 1 does not name a colour form, so 38 is skipped alone and 1 is then read as an
         // ordinary parameter, bold.
         EXPECT_EQ(fg(s), Color::indexed(2));
         EXPECT_TRUE(s.pen().bold);
       }},
      {"38;2 with missing values skips them", 1, 5, "\x1b[32m\x1b[38;2;1;2m",
       [fg](const Screen& s) { EXPECT_EQ(fg(s), Color::indexed(2)); }},
      {"38;2 short list resumes after five", 1, 5, "\x1b[38;2;1;2;3;4m",
       [fg](const Screen& s) {
         // The semicolon form takes exactly five parameters, 38;2;1;2;3. The 4 that follows is
         // therefore underline and not part of the colour.
         EXPECT_EQ(fg(s), Color::rgb(1, 2, 3));
         EXPECT_TRUE(s.pen().underline);
       }},
      {"48;5", 1, 5, "\x1b[48;5;200;1m",
       [](const Screen& s) {
         EXPECT_EQ(s.pen().bg, Color::indexed(200));
         EXPECT_TRUE(s.pen().bold);
       }},
      {"colon rgb", 1, 5, "\x1b[38:2:1:2:3m", [fg](const Screen& s) { EXPECT_EQ(fg(s), Color::rgb(1, 2, 3)); }},
      {"colon rgb with colour space id", 1, 5, "\x1b[48:2:9:1:2:3;1m",
       [](const Screen& s) {
         // With colons the number of values decides the layout. Four values after the 2 mean the
         // first one, 9, is a colour space id and is skipped; three values are plain red, green
         // and blue. The 1 after the semicolon is a separate parameter.
         EXPECT_EQ(s.pen().bg, Color::rgb(1, 2, 3));
         EXPECT_TRUE(s.pen().bold);
       }},
      {"colon indexed", 1, 5, "\x1b[38:5:123m", [fg](const Screen& s) { EXPECT_EQ(fg(s), Color::indexed(123)); }},
      {"colon too short is invalid", 1, 5, "\x1b[32m\x1b[38:2:1:2m",
       [fg](const Screen& s) { EXPECT_EQ(fg(s), Color::indexed(2)); }},
      {"unknown values are ignored", 1, 5, "\x1b[6;10;21;26;50;4m",
       [](const Screen& s) {
         // Unknown values are skipped one by one and do not end the list, so the final 4 still
         // takes effect.
         CellStyle want;
         want.underline = true;
         EXPECT_EQ(s.pen(), want);
       }},
      {"printed cells take the pen", 1, 5, "\x1b[1;31mX",
       [](const Screen& s) {
         CellStyle want;
         want.bold = true;
         want.fg = kRed;
         EXPECT_EQ(s.cell(0, 0).style, want);
       }},
      // Sequences with other private markers or intermediates are different
      // functions (key-modifier setting, query, cursor shape).
      {"CSI > 4;2 m is not SGR", 1, 5, "\x1b[>4;2m\x1b[?4m\x1b[4 m",
       [](const Screen& s) { EXPECT_EQ(s.pen(), CellStyle{}); }},
  });
}

TEST(Screen, AlternateScreenAndModes) {
  run_cases({
      {"1049 round trip restores grid and cursor", 4, 10,
       "main\x1b[2;3H\x1b[?1049halt text\x1b[4;4H\x1b[?1049l",
       [](const Screen& s) {
         // Entering through 1049 saves cursor (1, 2), and leaving restores and clears it, which is
         // why no saved cursor remains. The text written to the alternate grid must not reach the
         // main one.
         EXPECT_FALSE(s.alternate_active());
         EXPECT_EQ(s.row_text(0), "main");
         EXPECT_EQ(s.cursor(), (CursorPos{1, 2}));
         EXPECT_FALSE(s.saved_cursor());
       }},
      {"entering gives blank cells at the top left", 3, 5, "\x1b[41m\x1b[2;2Hx\x1b[?1049h",
       [](const Screen& s) {
         EXPECT_TRUE(s.alternate_active());
         EXPECT_EQ(s.cursor(), (CursorPos{0, 0}));
         // The fresh alternate grid holds default blanks even though the pen is red, unlike the
         // erase commands. The main grid keeps its "x" while hidden.
         EXPECT_TRUE(row_is(s, 1, Cell::blank()));
         EXPECT_EQ(s.main_grid()[1][1].ch, U'x');
       }},
      {"47 l on the main grid does nothing", 3, 5, "ab\x1b[?47l",
       [](const Screen& s) {
         EXPECT_EQ(s.row_text(0), "ab");
         EXPECT_EQ(s.cursor(), (CursorPos{0, 2}));
       }},
      {"47 leaves without restoring the cursor", 3, 5, "\x1b[2;2H\x1b[?47h\x1b[3;3H\x1b[?47l",
       [](const Screen& s) { EXPECT_EQ(s.cursor(), (CursorPos{2, 2})); }},
      {"1049 again while active clears the alternate grid", 3, 5, "\x1b[?1049hxyz\x1b[?1049h",
       [](const Screen& s) {
         // Repeating 1049 clears the grid but does not home the cursor, which stays at column 3
         // after "xyz".
         EXPECT_EQ(s.row_text(0), "");
         EXPECT_EQ(s.cursor(), (CursorPos{0, 3}));
       }},
      {"1047 without save does not clear when active", 3, 5, "\x1b[?1047hxyz\x1b[?1047h",
       [](const Screen& s) { EXPECT_EQ(s.row_text(0), "xyz"); }},
      {"cursor visibility", 3, 5, "\x1b[?25l", [](const Screen& s) { EXPECT_FALSE(s.cursor_visible()); }},
      {"h without ? is ignored", 3, 5, "\x1b[25l\x1b[1049h",
       [](const Screen& s) {
         EXPECT_TRUE(s.cursor_visible());
         EXPECT_FALSE(s.alternate_active());
       }},
      {"only the first mode counts", 3, 5, "\x1b[?1;25l",
       [](const Screen& s) { EXPECT_TRUE(s.cursor_visible()); }},
      {"ESC c resets everything", 3, 5,
       "\x1b]2;t\x07\x1b[1m\x1b[2;3r\x1b" "7\x1b[?25l\x1b[?1049hxx\x1b" "c",
       [](const Screen& s) {
         // The input first changes each piece of state checked below, so a field that the reset
         // forgot would keep its altered value and fail.
         EXPECT_FALSE(s.alternate_active());
         EXPECT_FALSE(s.title());
         EXPECT_FALSE(s.saved_cursor());
         EXPECT_EQ(s.pen(), CellStyle{});
         EXPECT_TRUE(s.cursor_visible());
         EXPECT_EQ(s.scroll_top(), 0);
         EXPECT_EQ(s.scroll_bottom(), 2);
         EXPECT_EQ(s.cursor(), (CursorPos{0, 0}));
       }},
  });
}

// The title is optional, so an empty title set by OSC 0 differs from no title at all. Semicolons
// inside a title must survive, as "a;b" shows. Both terminators, BEL and ESC \, are used.
TEST(Screen, Title) {
  run_cases({
      {"OSC 2 joins parameters", 1, 5, "\x1b]2;a;b\x07",
       [](const Screen& s) { EXPECT_EQ(s.title(), "a;b"); }},
      {"OSC 0 with nothing sets an empty title", 1, 5, "\x1b]0\x07",
       [](const Screen& s) { EXPECT_EQ(s.title(), ""); }},
      {"OSC 1 is ignored", 1, 5, "\x1b]1;x\x07", [](const Screen& s) { EXPECT_FALSE(s.title()); }},
      {"invalid UTF-8 becomes U+FFFD", 1, 5, "\x1b]2;a\xff" "b\x1b\\",
       [](const Screen& s) { EXPECT_EQ(s.title(), "a\xef\xbf\xbd" "b"); }},
      // C1 controls (here U+009C, a string terminator to some terminals)
      // would end the title sequence of a repaint early.
      {"C1 controls are left out", 1, 5, "\x1b]2;a\xc2\x9c\xc2\x9b" "b\x07",
       [](const Screen& s) { EXPECT_EQ(s.title(), "ab"); }},
  });
}

TEST(Screen, Resize) {
  Screen s(24, 80);
  // Each row is filled with its own letter, a to x, so the checks after a resize can tell which
  // rows survived. Absolute positioning cancels the wrap left pending by 80 characters, so nothing
  // scrolls.
  for (int r = 0; r < 24; ++r) s.feed("\x1b[" + std::to_string(r + 1) + ";1H" + std::string(80, static_cast<char>('a' + r % 26)));
  s.feed("\x1b[5;10r\x1b[21;71H");
  ASSERT_EQ(s.cursor(), (CursorPos{20, 70}));
  s.resize(10, 40);
  EXPECT_EQ(s.rows(), 10);
  EXPECT_EQ(s.cols(), 40);
  // Each coordinate is clamped on its own: row 20 to 9 and column 70 to 39.
  EXPECT_EQ(s.cursor(), (CursorPos{9, 39}));
  // The region 5;10 would still fit in ten rows, yet a resize sets it back to the full height.
  EXPECT_EQ(s.scroll_top(), 0);
  EXPECT_EQ(s.scroll_bottom(), 9);
  // The top left part of the grid is kept and the rest is cut, so row 9 still shows its own
  // letter, 'a' + 9 = 'j'.
  EXPECT_EQ(s.row_text(9), std::string(40, 'j'));
  // Both grids change size together, including the inactive one.
  EXPECT_EQ(s.alternate_grid().size(), 10u);

  s.resize(0, 0);
  EXPECT_EQ(s.rows(), 1);
  EXPECT_EQ(s.cols(), 1);
  s.resize(12, 50);
  // Shrinking to one cell discards all other content. Growing again adds default blanks and does
  // not bring the old text back.
  EXPECT_EQ(s.row_text(0), "a");
  EXPECT_EQ(s.cell(0, 1), Cell::blank());

  // Sizes are capped, so a size from a request cannot exhaust memory.
  s.resize(65535, 65535);
  EXPECT_EQ(s.rows(), Screen::kMaxRows);
  EXPECT_EQ(s.cols(), Screen::kMaxCols);
}

// A wide character is stored as a lead cell followed by a tail cell, and edits must not leave one
// without the other. On a one-column screen wrapping could not make room, so U+FFFD is printed
// instead.
TEST(Screen, WideAndCombiningCharacters) {
  run_cases({
      {"a wide character takes two cells", 1, 6, "a\xe4\xb8\xad" "b",
       [](const Screen& s) {
         EXPECT_EQ(s.cell(0, 1).width, Cell::Width::Wide);
         EXPECT_EQ(s.cell(0, 2).width, Cell::Width::WideTail);
         EXPECT_EQ(s.cell(0, 3).ch, U'b');
         EXPECT_EQ(s.cursor().col, 4);
       }},
      {"a wide character that does not fit wraps", 2, 3, "ab\xe4\xb8\xad",
       [](const Screen& s) {
         // One column is left after "ab", which is too narrow, so the pair moves to row 1 and
         // column 2 of row 0 stays blank.
         EXPECT_EQ(s.row_text(0), "ab");
         EXPECT_EQ(s.cell(1, 0).ch, U'\u4e2d');
         EXPECT_EQ(s.cursor(), (CursorPos{1, 2}));
       }},
      {"a wide character in the last two columns leaves wrap pending", 2, 4, "ab\xe4\xb8\xad",
       [](const Screen& s) {
         EXPECT_TRUE(s.wrap_pending());
         EXPECT_EQ(s.cursor().col, 3);
       }},
      {"overwriting a tail clears the lead", 1, 4, "\xe4\xb8\xad\x1b[1;2Hx",
       [](const Screen& s) {
         // Writing over the tail would leave half a character, so the lead is replaced by a blank.
         EXPECT_EQ(s.cell(0, 0), Cell::blank());
         EXPECT_EQ(s.row_text(0), " x");
       }},
      {"deleting into a wide character repairs it", 1, 5, "a\xe4\xb8\xad" "b\x1b[1;2H\x1b[P",
       [](const Screen& s) {
         // Deleting at column 1 removes the lead and shifts its tail there. The orphaned tail
         // becomes a narrow space, which gives "a b".
         EXPECT_EQ(s.row_text(0), "a b");
         EXPECT_EQ(s.cell(0, 1).width, Cell::Width::Narrow);
       }},
      {"combining mark rides on the previous cell", 1, 5, "e\xcc\x81x",
       [](const Screen& s) {
         // A mark is stored in the cell before the cursor and does not advance it, so "x" lands on
         // column 1. After a wide character the mark goes to the lead, not the tail.
         EXPECT_EQ(s.cell(0, 0).marks[0], U'\u0301');
         EXPECT_EQ(s.cell(0, 1).ch, U'x');
       }},
      {"mark after a wide character", 1, 5, "\xe4\xb8\xad\xef\xb8\x8f",
       [](const Screen& s) { EXPECT_EQ(s.cell(0, 0).marks[0], U'\ufe0f'); }},
      {"mark at column 0 is dropped", 1, 5, "\xcc\x81" "a",
       [](const Screen& s) { EXPECT_EQ(s.row_text(0), "a"); }},
      {"C1 controls print nothing", 1, 5, "a\xc2\x85" "b",
       [](const Screen& s) { EXPECT_EQ(s.row_text(0), "ab"); }},
      {"no room for a wide character on one column", 2, 1, "\xe4\xb8\xad",
       [](const Screen& s) { EXPECT_EQ(s.cell(0, 0).ch, U'\ufffd'); }},
  });
}

// The three bytes of one character arrive in three feeds. The incomplete part must be kept between
// calls, with nothing printed early.
TEST(Screen, SplitUtf8PrintsOnce) {
  Screen s(1, 10);
  s.feed("a\xe4");
  s.feed("\xb8");
  s.feed("\xad" "b");
  EXPECT_EQ(s.row_text(0), "a\xe4\xb8\xad" "b");
  // One column for "a", two for the wide character and one for "b".
  EXPECT_EQ(s.cursor().col, 4);

  // A character cut short by plain text shows as one U+FFFD before the text.
  Screen t(1, 10);
  t.feed("x\xe4\xb8" "ab");
  EXPECT_EQ(t.row_text(0), "x\xef\xbf\xbd" "ab");
}

}  // namespace
}  // namespace kyt::term
