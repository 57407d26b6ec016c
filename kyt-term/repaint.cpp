/*
 * Turns a Screen into one byte string that redraws it on another terminal of the same size. It
 * selects the grid, sends the title, clears, draws the rows from the top and ends with the pen,
 * cursor visibility and cursor position. Both cell styles and the pen go through write_sgr, whose
 * sequences start from a reset and so do not depend on what was sent before.
 */
#include "kyt-term/repaint.h"

#include <fmt/format.h>

#include "kyt-term/utf8_codec.h"

namespace kyt::term {
namespace {

// Says whether a cell looks just like one left by the clear, so that it can be dropped from a
// row's end; a space with a coloured background fails the style test and is sent.
bool trailing_blank(const Cell& c) {
  return c.ch == U' ' && c.width == Cell::Width::Narrow && c.marks[0] == 0 &&
         c.style == CellStyle{};
}

void append_number(std::string& out, unsigned v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void append_cursor_move(std::string& out, unsigned row, unsigned col) {
  out += "\x1b[";
  append_number(out, row);
  out.push_back(';');
  append_number(out, col);
  out.push_back('H');
}

}  // namespace

std::vector<unsigned> write_color_params(const Color& color, bool foreground) {
  const unsigned base = foreground ? 30 : 40;
  const unsigned bright = foreground ? 90 : 100;
  const unsigned extended = foreground ? 38 : 48;
  switch (color.kind) {
    case Color::Kind::Default:
      return {};
    case Color::Kind::Indexed: {
      unsigned i = color.index();
      if (i < 8) return {base + i};
      // Index 9 as a foreground gives 90 + 9 - 8 = 91.
      if (i < 16) return {bright + i - 8};
      return {extended, 5, i};
    }
    case Color::Kind::Rgb:
      return {extended, 2, color.r, color.g, color.b};
  }
  return {};
}

std::string write_sgr(const CellStyle& style) {
  std::string out = "\x1b[0";
  auto flag = [&out](bool on, char code) {
    if (on) {
      out.push_back(';');
      out.push_back(code);
    }
  };
  flag(style.bold, '1');
  flag(style.dim, '2');
  flag(style.italic, '3');
  flag(style.underline, '4');
  flag(style.blink, '5');
  flag(style.inverse, '7');
  flag(style.hidden, '8');
  flag(style.strikethrough, '9');
  for (bool fg : {true, false}) {
    for (unsigned p : write_color_params(fg ? style.fg : style.bg, fg)) {
      out.push_back(';');
      append_number(out, p);
    }
  }
  out.push_back('m');
  return out;
}

std::string Screen::repaint() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(rows_) * cols_ + 64);
  out += alt_active_ ? "\x1b[?1049h" : "\x1b[?1049l";
  if (title_) {
    out += "\x1b]2;";
    out += *title_;
    out.push_back('\x07');
  }
  out += "\x1b[0m\x1b[2J\x1b[H";

  // Starts as the default style, which the reset above has set on the terminal, so leading
  // unstyled text needs no SGR.
  CellStyle current;
  const Grid& grid = active();
  for (std::size_t r = 0; r < grid.size(); ++r) {
    const Row& row = grid[r];
    std::size_t end = row.size();
    while (end > 0 && trailing_blank(row[end - 1])) --end;
    if (end == 0) continue;
    append_cursor_move(out, static_cast<unsigned>(r + 1), 1);
    for (std::size_t c = 0; c < end; ++c) {
      const Cell& cell = row[c];
      if (cell.width == Cell::Width::WideTail) continue;  // drawn by its lead cell
      if (!(cell.style == current)) {
        out += write_sgr(cell.style);
        current = cell.style;
      }
      append_utf8(out, cell.ch);
      for (char32_t m : cell.marks) {
        if (m != 0) append_utf8(out, m);
      }
    }
  }

  out += write_sgr(pen_);
  out += cursor_visible_ ? "\x1b[?25h" : "\x1b[?25l";
  // The position goes last because drawing the cells has moved the terminal's cursor.
  append_cursor_move(out, row_ + 1u, col_ + 1u);
  return out;
}

}  // namespace kyt::term
