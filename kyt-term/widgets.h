#pragma once
// The drawing pieces of the full-screen views: styled spans and lines, a
// bordered box with a title, and lines drawn into a box either cut at its
// right edge or wrapped at word boundaries.
#include <span>
#include <string>
#include <vector>

#include "kyt-term/cell_buffer.h"
#include "kyt-term/layout.h"

namespace kyt::term {

struct Span {
  std::string text;
  CellStyle style;
  bool operator==(const Span&) const = default;
};
using Line = std::vector<Span>;

// Style shorthands for the views.
CellStyle fg(Color color);
CellStyle bold(CellStyle style);
CellStyle dim(CellStyle style);

// Draws a border around `area` ("┌┐└┘│─") with `title` written into the top
// border right after the corner, cut before the right corner. Returns the
// area inside the border (empty when `area` is under 2 x 2).
Rect draw_box(CellBuffer& buf, Rect area, std::string_view title);

// Draws one line per row from the top of `area`; each line is cut at the
// right edge and lines past the bottom are not drawn.
void draw_lines(CellBuffer& buf, Rect area, std::span<const Line> lines);

// Draws the lines wrapped at word boundaries to the width of `area`: a word
// that does not fit on the row goes to the next one (a word wider than the
// area is broken), and the blanks at the start of a wrapped row are
// dropped. Rows past the bottom are not drawn.
void draw_wrapped(CellBuffer& buf, Rect area, std::span<const Line> lines);

}  // namespace kyt::term
