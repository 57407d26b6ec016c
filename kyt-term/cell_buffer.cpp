/*
 * Draws styled text into a grid of cells and turns a grid, or the difference between two, into
 * terminal bytes. put splits UTF-8 into characters and places them by display_width; a wide
 * character fills a Wide cell and a WideTail cell after it, and the code that reads or draws rows
 * skips the tail. frame_diff and frame_full share draw_cells and differ in their test for which
 * cells to send.
 */
#include "kyt-term/cell_buffer.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"

namespace kyt::term {

namespace {

// Calls `f` with each character of `text` (invalid bytes as U+FFFD).
template <class F>
void for_each_char(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                    static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    // Bad input moves on by a single byte, so the loop always ends and decoding resumes at the
    // next byte.
    if (n <= 0) {
      f(U'\uFFFD');
      ++i;
      continue;
    }
    f(static_cast<char32_t>(c));
    i += static_cast<std::size_t>(n);
  }
}

void append_cell(std::string& out, const Cell& cell) {
  proto::append_utf8(out, cell.ch);
  for (char32_t m : cell.marks)
    if (m != 0) proto::append_utf8(out, m);
}

// Terminal positions give the row first and count from 1: x 4, y 2 becomes ESC "[3;5H".
void move_to(std::string& out, std::uint16_t x, std::uint16_t y) { out += fmt::format("\x1b[{};{}H", y + 1, x + 1); }

}  // namespace

int display_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return -1;
  if (c < 0x7F) return 1;
  // A bidirectional control would reorder what the terminal shows around it.
  if (proto::is_bidi_control(c)) return -1;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return -1;
    default: break;
  }
  return std::clamp(utf8proc_charwidth(static_cast<utf8proc_int32_t>(c)), 0, 2);
}

std::size_t text_width(std::string_view text) {
  std::size_t w = 0;
  // A width of -1 is raised to 0 first, as it would wrap in size_t.
  for_each_char(text, [&](char32_t c) { w += static_cast<std::size_t>(std::max(display_width(c), 0)); });
  return w;
}

CellBuffer::CellBuffer(std::uint16_t cols, std::uint16_t rows)
    : cols_(cols), rows_(rows), cells_(std::size_t{cols} * rows) {}

std::uint16_t CellBuffer::put(std::uint16_t x, std::uint16_t y, std::string_view text, const CellStyle& style,
                              std::uint16_t end) {
  if (y >= rows_) return x;
  end = std::min(end, cols_);
  std::uint16_t col = x;
  bool full = false;
  for_each_char(text, [&](char32_t c) {
    // The callback cannot stop the walk, so this flag passes over the rest. A narrow character
    // after a wide one that did not fit is therefore not pulled forward into the gap.
    if (full) return;
    const int w = display_width(c);
    if (w < 0) return;
    if (w == 0) {
      if (col == x) return;  // nothing to ride on
      // After a wide character col - 1 is its tail, so the mark goes to the head at col - 2. When
      // every mark slot is taken, the mark is dropped.
      Cell& host = cells_[index(col - 1, y)].width == Cell::Width::WideTail ? cells_[index(col - 2, y)]
                                                                           : cells_[index(col - 1, y)];
      for (char32_t& m : host.marks) {
        if (m == 0) {
          m = c;
          break;
        }
      }
      return;
    }
    // With end 4 and col 3, a wide character would need 3 + 2 = 5 and is left out.
    if (col + w > end) {
      full = true;
      return;
    }
    Cell& cell = cells_[index(col, y)];
    cell = Cell{c, {}, style, w == 2 ? Cell::Width::Wide : Cell::Width::Narrow};
    if (w == 2) cells_[index(col + 1, y)] = Cell{0, {}, style, Cell::Width::WideTail};
    col = static_cast<std::uint16_t>(col + w);
  });
  return col;
}

std::string CellBuffer::row_text(std::uint16_t y) const {
  std::string out;
  for (std::uint16_t x = 0; x < cols_; ++x) {
    const Cell& cell = cells_[index(x, y)];
    if (cell.width == Cell::Width::WideTail) continue;
    append_cell(out, cell);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string CellBuffer::text() const {
  std::string out;
  for (std::uint16_t y = 0; y < rows_; ++y) out += row_text(y) + "\n";
  return out;
}

std::string ui_sgr(const CellStyle& style) {
  // The leading 0 clears whatever was set before, so no attribute needs a code to switch it off.
  std::string out = "\x1b[0";
  if (style.bold) out += ";1";
  if (style.dim) out += ";2";
  switch (style.fg.kind) {
    case Color::Kind::Default: break;
    case Color::Kind::Indexed: out += fmt::format(";38;5;{}", style.fg.index()); break;
    case Color::Kind::Rgb: out += fmt::format(";38;2;{};{};{}", style.fg.r, style.fg.g, style.fg.b); break;
  }
  return out + "m";
}

namespace {

// Draws the cells of `next` for which `changed` holds.
template <class Changed>
std::string draw_cells(const CellBuffer& next, Changed&& changed) {
  std::string out;
  bool pen_known = false;
  CellStyle pen;
  int cursor_x = -1, cursor_y = -1;
  for (std::uint16_t y = 0; y < next.rows(); ++y) {
    for (std::uint16_t x = 0; x < next.cols(); ++x) {
      const Cell& cell = next.at(x, y);
      if (cell.width == Cell::Width::WideTail || !changed(x, y)) continue;
      // Neighbouring changed cells follow each other without a move. After the last column
      // cursor_x equals cols, which no cell has, so the next row gets its own move and nothing
      // relies on line wrap.
      if (cursor_x != x || cursor_y != y) move_to(out, x, y);
      if (!pen_known || !(pen == cell.style)) {
        out += ui_sgr(cell.style);
        pen = cell.style;
        pen_known = true;
      }
      append_cell(out, cell);
      cursor_x = x + (cell.width == Cell::Width::Wide ? 2 : 1);
      cursor_y = y;
    }
  }
  if (pen_known) out += "\x1b[0m";
  return out;
}

}  // namespace

std::string frame_diff(const CellBuffer& previous, const CellBuffer& next) {
  // The comparison below reads both grids at the same position, so it needs equal sizes; after a
  // resize everything is drawn anew.
  if (previous.cols() != next.cols() || previous.rows() != next.rows()) return frame_full(next);
  return draw_cells(next, [&](std::uint16_t x, std::uint16_t y) {
    if (!(previous.at(x, y) == next.at(x, y))) return true;
    // A wide character drawn over by narrow ones must be redrawn whole.
    return x + 1 < next.cols() && next.at(x, y).width == Cell::Width::Wide &&
           !(previous.at(x + 1, y) == next.at(x + 1, y));
  });
}

std::string frame_full(const CellBuffer& next) {
  // The reset comes before the clear because many terminals erase with the current background
  // colour. Cells equal to blank() need no bytes after that.
  return "\x1b[0m\x1b[H\x1b[2J" + draw_cells(next, [&](std::uint16_t x, std::uint16_t y) {
           const Cell& c = next.at(x, y);
           return !(c == Cell::blank());
         });
}

}  // namespace kyt::term
