#pragma once
// An off-screen grid of styled cells that a full-screen program draws into,
// and the bytes that bring a terminal from one drawn frame to the next: only
// the cells that changed, or everything after a clear.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-term/screen.h"

namespace kyt::term {

// The display width of a character: 0 for combining marks and other
// zero-width characters, 2 for wide ones, 1 otherwise; -1 for controls,
// bidirectional controls included.
int display_width(char32_t c);

// The display width of a UTF-8 text, controls counting 0.
std::size_t text_width(std::string_view text);

class CellBuffer {
 public:
  // A buffer of cols x rows blank cells.
  CellBuffer(std::uint16_t cols, std::uint16_t rows);

  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }

  // Writes `text` on row y from column x, never at or past column `end`
  // (clamped to the buffer). Control characters are dropped, zero-width ones
  // ride on the cell before them, and a wide character that does not fit
  // whole is left out. Returns the column after the last cell written.
  std::uint16_t put(std::uint16_t x, std::uint16_t y, std::string_view text, const CellStyle& style,
                    std::uint16_t end);

  // Row y as text, trailing blanks removed; the tail of a wide character
  // adds nothing.
  std::string row_text(std::uint16_t y) const;
  // Every row as row_text, each followed by a line feed.
  std::string text() const;

  bool operator==(const CellBuffer&) const = default;

 private:
  std::size_t index(std::uint16_t x, std::uint16_t y) const { return std::size_t{y} * cols_ + x; }
  std::uint16_t cols_;
  std::uint16_t rows_;
  std::vector<Cell> cells_;
};

// The SGR sequence that sets exactly `style` from any state: ESC "[0", then
// ";1" when bold, ";2" when dim, the foreground as ";38;5;N" or
// ";38;2;R;G;B", then "m".
std::string ui_sgr(const CellStyle& style);

// Bytes that draw `next` on a terminal that shows `previous` (same size):
// for each changed cell a cursor move when needed, a style change when
// needed, and the character; the style is reset at the end. Nothing when the
// two are equal.
std::string frame_diff(const CellBuffer& previous, const CellBuffer& next);

// Bytes that clear the terminal and draw all of `next`.
std::string frame_full(const CellBuffer& next);

}  // namespace kyt::term
