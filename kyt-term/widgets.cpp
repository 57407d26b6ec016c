/*
 * Draws boxes and styled lines into a cell buffer. Unwrapped lines go to the buffer span by span,
 * while wrapped ones are first broken into glyphs with known widths, grouped into words and laid
 * out in rows. Widths are counted in display columns, not bytes, and column limits are exclusive:
 * they name the first column that must stay untouched.
 */
#include "kyt-term/widgets.h"

#include <utf8proc.h>

#include <algorithm>

#include "kyt-codec/utf8.h"

namespace kyt::term {

namespace {

constexpr CellStyle kPlain{};

void put_cell_text(CellBuffer& buf, std::uint16_t x, std::uint16_t y, std::string_view text, std::uint16_t end) {
  buf.put(x, y, text, kPlain, end);
}

// One character of a line with its style and display width.
struct Glyph {
  std::string text;
  CellStyle style;
  int width = 0;
  // Separates words from the gaps between them when wrapping.
  bool blank = false;
};

std::vector<Glyph> glyphs_of(const Line& line) {
  std::vector<Glyph> out;
  for (const Span& span : line) {
    std::size_t i = 0;
    while (i < span.text.size()) {
      utf8proc_int32_t c = 0;
      auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(span.text.data() + i),
                                static_cast<utf8proc_ssize_t>(span.text.size() - i), &c);
      // Undecodable input is measured as U+FFFD and passed over one byte at a time, so the loop
      // always moves on.
      if (n <= 0) {
        c = 0xFFFD;
        n = 1;
      }
      const int w = display_width(static_cast<char32_t>(c));
      const std::string piece = span.text.substr(i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
      // A character with a negative width is left out.
      if (w < 0) continue;
      // A combining mark joins the glyph before it, even one from an earlier span, and takes on
      // that glyph's style. This keeps the two together when a row breaks.
      if (w == 0 && !out.empty()) {
        out.back().text += piece;
        continue;
      }
      out.push_back(Glyph{piece, span.style, w, c == ' ' || c == '\t'});
    }
  }
  return out;
}

// The rows of one line wrapped to `width` columns.
std::vector<std::vector<Glyph>> wrap_line(const Line& line, std::size_t width) {
  // Starting with one row makes an empty line take up a row of its own.
  std::vector<std::vector<Glyph>> rows(1);
  std::size_t used = 0;
  const std::vector<Glyph> glyphs = glyphs_of(line);
  std::size_t i = 0;
  while (i < glyphs.size()) {
    // The next word (or run of blanks).
    std::size_t j = i;
    std::size_t word_w = 0;
    const bool blanks = glyphs[i].blank;
    while (j < glyphs.size() && glyphs[j].blank == blanks) word_w += static_cast<std::size_t>(glyphs[j++].width);
    if (blanks) {
      // Blanks after a word stay on its row as far as they fit and the rest are dropped, so the
      // next row begins with a word.
      if (used > 0) {
        for (std::size_t k = i; k < j && used + static_cast<std::size_t>(glyphs[k].width) <= width; ++k) {
          rows.back().push_back(glyphs[k]);
          used += static_cast<std::size_t>(glyphs[k].width);
        }
      } else if (rows.size() == 1) {
        // Blanks that begin the line itself are kept.
        for (std::size_t k = i; k < j && used + static_cast<std::size_t>(glyphs[k].width) <= width; ++k) {
          rows.back().push_back(glyphs[k]);
          used += static_cast<std::size_t>(glyphs[k].width);
        }
      }
      i = j;
      continue;
    }
    // The word moves down whole. At width 10, "hello " has used 6 columns and "world" needs 5, so
    // it starts a new row.
    if (used + word_w > width && used > 0) {
      rows.emplace_back();
      used = 0;
    }
    for (std::size_t k = i; k < j; ++k) {
      const auto w = static_cast<std::size_t>(glyphs[k].width);
      // Only a word wider than a row breaks here. At width 4, abcdefghij becomes abcd, efgh and
      // ij, and following text continues after ij.
      if (used + w > width) {
        if (used == 0) break;  // wider than the whole area
        rows.emplace_back();
        used = 0;
      }
      rows.back().push_back(glyphs[k]);
      used += w;
    }
    i = j;
  }
  return rows;
}

}  // namespace

CellStyle fg(Color color) {
  CellStyle s;
  s.fg = color;
  return s;
}

CellStyle bold(CellStyle style) {
  // The style is a copy, so calls can be nested, as in bold(fg(color)).
  style.bold = true;
  return style;
}

CellStyle dim(CellStyle style) {
  style.dim = true;
  return style;
}

Rect draw_box(CellBuffer& buf, Rect area, std::string_view title) {
  // With no room for two borders in either direction nothing is drawn, and the caller gets an
  // empty area.
  if (area.w < 2 || area.h < 2) return Rect{area.x, area.y, 0, 0};
  const std::uint16_t right = static_cast<std::uint16_t>(area.x + area.w - 1);
  const std::uint16_t bottom = static_cast<std::uint16_t>(area.y + area.h - 1);
  for (std::uint16_t x = area.x + 1; x < right; ++x) {
    put_cell_text(buf, x, area.y, "\u2500", x + 1);
    put_cell_text(buf, x, bottom, "\u2500", x + 1);
  }
  for (std::uint16_t y = area.y + 1; y < bottom; ++y) {
    put_cell_text(buf, area.x, y, "\u2502", area.x + 1);
    put_cell_text(buf, right, y, "\u2502", right + 1);
  }
  put_cell_text(buf, area.x, area.y, "\u250C", area.x + 1);
  put_cell_text(buf, right, area.y, "\u2510", right + 1);
  put_cell_text(buf, area.x, bottom, "\u2514", area.x + 1);
  put_cell_text(buf, right, bottom, "\u2518", right + 1);
  // Written after the top border so that it replaces part of the line. For x 0 and width 10 the
  // title may use columns 1 to 8, leaving the corner at 9.
  buf.put(static_cast<std::uint16_t>(area.x + 1), area.y, title, kPlain, right);
  return Rect{static_cast<std::uint16_t>(area.x + 1), static_cast<std::uint16_t>(area.y + 1),
              static_cast<std::uint16_t>(area.w - 2), static_cast<std::uint16_t>(area.h - 2)};
}

void draw_lines(CellBuffer& buf, Rect area, std::span<const Line> lines) {
  const std::uint16_t end = static_cast<std::uint16_t>(area.x + area.w);
  for (std::size_t row = 0; row < lines.size() && row < area.h; ++row) {
    std::uint16_t x = area.x;
    const auto y = static_cast<std::uint16_t>(area.y + row);
    // put() returns the column where the next span continues.
    for (const Span& span : lines[row]) x = buf.put(x, y, span.text, span.style, end);
  }
}

void draw_wrapped(CellBuffer& buf, Rect area, std::span<const Line> lines) {
  if (area.w == 0) return;
  const std::uint16_t end = static_cast<std::uint16_t>(area.x + area.w);
  // Counts rows across all lines, since one line may take several.
  std::size_t row = 0;
  for (const Line& line : lines) {
    for (const auto& glyph_row : wrap_line(line, area.w)) {
      // Once the area is full, the remaining lines are skipped too.
      if (row >= area.h) return;
      std::uint16_t x = area.x;
      const auto y = static_cast<std::uint16_t>(area.y + row);
      for (const Glyph& g : glyph_row) x = buf.put(x, y, g.text, g.style, end);
      ++row;
    }
  }
}

}  // namespace kyt::term
