/*
 * Checks the bytes that repaint() and its SGR helpers produce, and that they rebuild the screen
 * they came from. The golden cases feed input to a Screen and compare the whole output; the SGR
 * tests pin down single sequences; the last test feeds one screen's repaint to a second and
 * compares their state.
 */
#include "kyt-term/repaint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kyt-term/screen.h"

namespace kyt::term {
namespace {

// The repaint's fixed head for a main-grid screen without a title.
const std::string kHead = "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H";
// The end of a repaint with a default pen and a shown cursor; the cursor position differs by case
// and is appended there.
const std::string kTail = "\x1b[0m\x1b[?25h";

// One golden case: input is fed to a rows x cols screen, expected is the full repaint, and name is
// printed when they differ.
struct Case {
  const char* name;
  std::uint16_t rows;
  std::uint16_t cols;
  std::string input;
  std::string expected;
};

TEST(Repaint, GoldenBytes) {
  // In the bold red case the input puts X at 1-based row 3, column 6. The repaint moves to column
  // 1 of that row, sends five spaces for the blanks before X, then the style and X, which leaves
  // the cursor at column 7.
  const std::vector<Case> cases = {
      {"fresh screen", 24, 80, "", kHead + kTail + "\x1b[1;1H"},
      {"trailing blanks are not sent", 24, 80, "hi\r\n", kHead + "\x1b[1;1Hhi" + kTail + "\x1b[2;1H"},
      {"bold red X at row 2, column 5", 24, 80, "\x1b[3;6H\x1b[1;31mX\x1b[0m",
       kHead + "\x1b[3;1H     \x1b[0;1;31mX" + kTail + "\x1b[3;7H"},
      {"a space with a red background is sent", 3, 10, "\x1b[41m \x1b[m",
       kHead + "\x1b[1;1H\x1b[0;41m " + kTail + "\x1b[1;2H"},
      {"one SGR across two rows of one style", 3, 10, "\x1b[4mab\r\ncd\x1b[m",
       kHead + "\x1b[1;1H\x1b[0;4mab\x1b[2;1Hcd" + kTail + "\x1b[2;3H"},
      {"alternate screen paints only its grid", 3, 10, "main\x1b[?1049halt",
       "\x1b[?1049h\x1b[0m\x1b[2J\x1b[H\x1b[1;1Halt" + kTail + "\x1b[1;4H"},
      {"hidden cursor at the last cell", 24, 80, "\x1b[?25l\x1b[24;80H",
       kHead + "\x1b[0m\x1b[?25l\x1b[24;80H"},
      {"title, even empty", 2, 5, "\x1b]2;\x07", "\x1b[?1049l\x1b]2;\x07\x1b[0m\x1b[2J\x1b[H" + kTail + "\x1b[1;1H"},
      {"title text", 2, 5, "\x1b]0;build \xe2\x9c\x93\x07",
       "\x1b[?1049l\x1b]2;build \xe2\x9c\x93\x07\x1b[0m\x1b[2J\x1b[H" + kTail + "\x1b[1;1H"},
      {"the pen is written even when current", 2, 10, "\x1b[32mg",
       kHead + "\x1b[1;1H\x1b[0;32mg\x1b[0;32m\x1b[?25h\x1b[1;2H"},
      {"styles return to default between cells", 2, 10, "\x1b[7ma\x1b[mb",
       kHead + "\x1b[1;1H\x1b[0;7ma\x1b[0mb" + kTail + "\x1b[1;3H"},
      {"wide character once, marks kept", 2, 10, "\xe4\xb8\xad" "e\xcc\x81",
       kHead + "\x1b[1;1H\xe4\xb8\xad" "e\xcc\x81" + kTail + "\x1b[1;4H"},
      {"UTF-8 of every length", 1, 10, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       kHead + "\x1b[1;1H\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + kTail + "\x1b[1;5H"},
  };
  for (const auto& c : cases) {
    Screen s(c.rows, c.cols);
    s.feed(c.input);
    EXPECT_EQ(s.repaint(), c.expected) << c.name;
  }
}

TEST(Repaint, WriteSgr) {
  CellStyle all;
  all.bold = all.dim = all.italic = all.underline = all.blink = all.inverse = all.hidden =
      all.strikethrough = true;
  // Index 9 lands in the bright range as 91, and the RGB background expands to 48;2;1;2;3.
  all.fg = Color::indexed(9);
  all.bg = Color::rgb(1, 2, 3);
  EXPECT_EQ(write_sgr(CellStyle{}), "\x1b[0m");
  EXPECT_EQ(write_sgr(all), "\x1b[0;1;2;3;4;5;7;8;9;91;48;2;1;2;3m");
  CellStyle bold_red;
  bold_red.bold = true;
  bold_red.fg = Color::indexed(1);
  EXPECT_EQ(write_sgr(bold_red), "\x1b[0;1;31m");
}

TEST(Repaint, ColorParams) {
  using V = std::vector<unsigned>;
  EXPECT_EQ(write_color_params(Color::default_color(), true), V{});
  EXPECT_EQ(write_color_params(Color::indexed(0), true), V{30});
  // 7 and 8, then 15 and 16, sit on either side of the limits where the parameter form changes.
  EXPECT_EQ(write_color_params(Color::indexed(7), false), V{47});
  EXPECT_EQ(write_color_params(Color::indexed(8), true), V{90});
  EXPECT_EQ(write_color_params(Color::indexed(15), false), V{107});
  EXPECT_EQ(write_color_params(Color::indexed(16), true), (V{38, 5, 16}));
  EXPECT_EQ(write_color_params(Color::indexed(255), false), (V{48, 5, 255}));
  EXPECT_EQ(write_color_params(Color::rgb(10, 0, 255), true), (V{38, 2, 10, 0, 255}));
}

// Feeding a repaint into a fresh screen of the same size rebuilds the same
// visible state.
TEST(Repaint, ReproducesTheScreen) {
  Screen s(6, 20);
  s.feed("\x1b]2;title\x07\x1b[1;33mhead\x1b[m line\r\n\x1b[48;5;200m  bg  \x1b[m\r\n");
  // The last moves leave the cursor away from the last drawn cell and add underline to the pen, so
  // both must come from the repaint's tail.
  s.feed("\xe4\xb8\xad\xe6\x96\x87 and e\xcc\x81\x1b[5;15H\x1b[38;2;1;2;3mrgb\x1b[?25l\x1b[3;7H\x1b[4m");
  Screen t(6, 20);
  t.feed(s.repaint());
  EXPECT_EQ(t.main_grid(), s.main_grid());
  EXPECT_EQ(t.cursor(), s.cursor());
  EXPECT_EQ(t.pen(), s.pen());
  EXPECT_EQ(t.title(), s.title());
  EXPECT_EQ(t.cursor_visible(), s.cursor_visible());
  EXPECT_EQ(t.repaint(), s.repaint());
}

}  // namespace
}  // namespace kyt::term
