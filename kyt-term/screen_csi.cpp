// CSI sequences applied to the screen: cursor movement, erase, insert and
// delete, scrolling, modes, the scroll region and SGR.
#include <algorithm>
#include <optional>

#include "kyt-term/screen.h"

namespace kyt::term {

// Helpers with access to the screen's fields (a friend of Screen).
struct ScreenOps {
  Screen& s;

  Row& row() { return s.active()[s.row_]; }
  // Can leave wide characters split at the ends of the stretch; callers that overwrite part of a
  // row run repair_wide_cells afterwards.
  void erase(Cell* first, std::size_t n) { s.fill_erase(first, n); }

  // Fills [from, to) of the cursor's row (or of row r) with erase cells.
  void erase_cells(Row& r, std::size_t from, std::size_t to) {
    // The end may lie past the row: 'X' passes col_ + n as it stands.
    to = std::min(to, r.size());
    if (from >= to) return;
    erase(r.data() + from, to - from);
    repair_wide_cells(r);
  }
  void erase_rows(std::size_t from, std::size_t to) {
    for (std::size_t r = from; r < to; ++r) erase_cells(s.active()[r], 0, s.cols_);
  }

  void erase_in_display(std::uint16_t mode) {
    switch (mode) {
      case 0:
        // The cell under the cursor is erased in mode 0 and in mode 1 alike: at column 4, mode 0
        // clears from 4 on and mode 1 clears 0 to 4, hence the + 1 there.
        erase_cells(row(), s.col_, s.cols_);
        erase_rows(s.row_ + 1u, s.rows_);
        break;
      case 1:
        erase_rows(0, s.row_);
        erase_cells(row(), 0, s.col_ + 1u);
        break;
      default:
        erase_rows(0, s.rows_);
        break;
    }
  }

  void erase_in_line(std::uint16_t mode) {
    switch (mode) {
      case 0:
        erase_cells(row(), s.col_, s.cols_);
        break;
      case 1:
        erase_cells(row(), 0, s.col_ + 1u);
        break;
      default:
        erase_cells(row(), 0, s.cols_);
        break;
    }
  }

  void insert_cells(std::size_t n) {
    Row& r = row();
    // Caps n at the cells from the cursor to the edge: column 6 of 10 allows 4, and a larger n
    // would put the iterators below out of range.
    n = std::min<std::size_t>(n, s.cols_ - s.col_);
    auto at = r.begin() + s.col_;
    // Copies from the right end since source and target overlap. With n = 1 at column 2, abcdef
    // becomes ab, an erase cell, then cde; f is lost.
    std::move_backward(at, r.end() - static_cast<std::ptrdiff_t>(n), r.end());
    erase(r.data() + s.col_, n);
    repair_wide_cells(r);
  }

  void delete_cells(std::size_t n) {
    Row& r = row();
    n = std::min<std::size_t>(n, s.cols_ - s.col_);
    auto at = r.begin() + s.col_;
    std::move(at + static_cast<std::ptrdiff_t>(n), r.end(), at);
    erase(r.data() + (r.size() - n), n);
    repair_wide_cells(r);
  }

  // Both limits are inclusive. Inserting and deleting lines do nothing outside the region, and
  // their cap on n relies on this, as bottom_ - row_ would be negative below it.
  bool cursor_in_region() const { return s.row_ >= s.top_ && s.row_ <= s.bottom_; }

  // Inserts (down) or deletes (up) n lines at the cursor within the region.
  void insert_lines(std::size_t n) {
    if (!cursor_in_region()) return;
    n = std::min<std::size_t>(n, s.bottom_ - s.row_ + 1u);
    Grid& g = s.active();
    auto first = g.begin() + s.row_;
    auto last = g.begin() + s.bottom_ + 1;
    // The bottom n rows wrap round to the cursor's row and are then erased, so their content is
    // lost and their storage reused; rows above the cursor stay.
    rotate_rows(first, last - static_cast<std::ptrdiff_t>(n), last);
    for (auto it = first; it != first + static_cast<std::ptrdiff_t>(n); ++it) {
      erase(it->data(), it->size());
    }
  }
  void delete_lines(std::size_t n) {
    if (!cursor_in_region()) return;
    n = std::min<std::size_t>(n, s.bottom_ - s.row_ + 1u);
    Grid& g = s.active();
    auto first = g.begin() + s.row_;
    auto last = g.begin() + s.bottom_ + 1;
    rotate_rows(first, first + static_cast<std::ptrdiff_t>(n), last);
    for (auto it = last - static_cast<std::ptrdiff_t>(n); it != last; ++it) {
      erase(it->data(), it->size());
    }
  }

  void set_private_mode(std::uint16_t mode, bool on) {
    switch (mode) {
      case 25:
        s.cursor_visible_ = on;
        break;
      // These switch grids without saving or restoring the cursor position; 1049 does both.
      case 47:
      case 1047:
        s.set_alternate_screen(on, false);
        break;
      case 1049:
        s.set_alternate_screen(on, true);
        break;
      default:
        break;
    }
  }

  void set_scroll_region(const CsiParams& p) {
    // Parameters are 1-based with 0 meaning the grid's edge: 5 and 20 give top_ 4 and bottom_ 19.
    // A region needs at least two rows, so equal limits, like a bottom below the grid, leave the
    // old region in place.
    unsigned top = p.first(0) == 0 ? 1u : p.first(0);
    unsigned bottom = p.first(1) == 0 ? s.rows_ : p.first(1);
    if (!(top < bottom && bottom <= s.rows_)) return;
    s.top_ = static_cast<std::uint16_t>(top - 1);
    s.bottom_ = static_cast<std::uint16_t>(bottom - 1);
    s.row_ = static_cast<std::uint16_t>(top - 1);
    s.col_ = 0;
    s.wrap_pending_ = false;
  }

  void sgr(const CsiParams& p);
};

namespace {

std::uint16_t count_param(const CsiParams& p) { return p.first(0) == 0 ? 1 : p.first(0); }

// A position from parameter i: p - 1 when present, 0 when absent or 0.
std::uint16_t position_param(const CsiParams& p, std::size_t i) {
  return p.first(i) == 0 ? 0 : static_cast<std::uint16_t>(p.first(i) - 1);
}

std::uint8_t low8(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }

// The outcome of reading one extended colour; next is greater than the index it was read at, so
// the loop in sgr() always moves on.
struct ExtendedColor {
  std::optional<Color> color;  // none: invalid, the pen keeps its colour
  std::size_t next;            // index of the parameter the walk goes on with
};

// Reads a 38 / 48 colour at parameter i, in the colon form (38:2:r:g:b,
// 38:2:id:r:g:b, 38:5:n) or the semicolon form (38;2;r;g;b, 38;5;n).
ExtendedColor parse_extended_color(const CsiParams& p, std::size_t i) {
  auto values = p.param(i);
  if (values.size() > 1) {
    if (values[1] == 2 && values.size() > 4) {
      auto n = values.size();
      // Counting from the end finds r, g and b with or without the id: they are values 2 to 4 of
      // five and 3 to 5 of six.
      return {Color::rgb(low8(values[n - 3]), low8(values[n - 2]), low8(values[n - 1])), i + 1};
    }
    if (values[1] == 5 && values.size() >= 3) return {Color::indexed(low8(values[2])), i + 1};
    return {std::nullopt, i + 1};
  }
  if (i + 1 >= p.size()) return {std::nullopt, i + 1};
  switch (p.first(i + 1)) {
    case 2:
      // 38;2;r;g;b takes five parameters, so the walk resumes at i + 5. When some are missing that
      // index is past the end and the leftovers are not read as attributes.
      if (i + 4 < p.size()) {
        return {Color::rgb(low8(p.first(i + 2)), low8(p.first(i + 3)), low8(p.first(i + 4))),
                i + 5};
      }
      return {std::nullopt, i + 5};
    case 5:
      if (i + 2 < p.size()) return {Color::indexed(low8(p.first(i + 2))), i + 3};
      return {std::nullopt, i + 3};
    default:
      return {std::nullopt, i + 1};
  }
}

}  // namespace

void ScreenOps::sgr(const CsiParams& p) {
  CellStyle& pen = s.pen_;
  if (p.empty()) {
    pen = CellStyle{};
    return;
  }
  std::size_t i = 0;
  // Parameters apply in order to the same pen: 0;1;31 clears it, then adds bold and red.
  while (i < p.size()) {
    std::uint16_t v = p.first(i);
    if (v == 38 || v == 48) {
      ExtendedColor ec = parse_extended_color(p, i);
      if (ec.color) (v == 38 ? pen.fg : pen.bg) = *ec.color;
      // next already points past the colour, so the ++i below must be left out.
      i = ec.next;
      continue;
    }
    switch (v) {
      case 0: pen = CellStyle{}; break;
      case 1: pen.bold = true; break;
      case 2: pen.dim = true; break;
      case 3: pen.italic = true; break;
      case 4: pen.underline = true; break;
      case 5: pen.blink = true; break;
      case 7: pen.inverse = true; break;
      case 8: pen.hidden = true; break;
      case 9: pen.strikethrough = true; break;
      case 22: pen.bold = pen.dim = false; break;
      case 23: pen.italic = false; break;
      case 24: pen.underline = false; break;
      case 25: pen.blink = false; break;
      case 27: pen.inverse = false; break;
      case 28: pen.hidden = false; break;
      case 29: pen.strikethrough = false; break;
      case 39: pen.fg = Color::default_color(); break;
      case 49: pen.bg = Color::default_color(); break;
      default:
        // Bright codes map to indexes 8 to 15, so 94 gives 94 - 90 + 8 = 12, which
        // write_color_params() turns back into 94.
        if (v >= 30 && v <= 37) pen.fg = Color::indexed(low8(v - 30));
        else if (v >= 40 && v <= 47) pen.bg = Color::indexed(low8(v - 40));
        else if (v >= 90 && v <= 97) pen.fg = Color::indexed(low8(v - 90 + 8));
        else if (v >= 100 && v <= 107) pen.bg = Color::indexed(low8(v - 100 + 8));
        break;
    }
    ++i;
  }
}

void screen_csi_dispatch(Screen& s, const CsiParams& p, std::span<const std::uint8_t> inter,
                         std::uint8_t final_byte) {
  ScreenOps ops{s};
  // A leading '?' marks DEC private modes (h, l) and the selective forms of
  // erase (J, K, treated as plain erase). Other private markers and every
  // intermediate byte select different functions (key-modifier settings,
  // cursor shapes, mode queries, soft reset ...) that change nothing here.
  if (!inter.empty()) {
    bool question = inter.size() == 1 && inter[0] == '?';
    if (!question) return;
    switch (final_byte) {
      case 'h':
      case 'l':
        ops.set_private_mode(p.first(0), final_byte == 'h');
        return;
      case 'J':
        ops.erase_in_display(p.first(0));
        return;
      case 'K':
        ops.erase_in_line(p.first(0));
        return;
      default:
        return;
    }
  }

  const unsigned n = count_param(p);
  const unsigned last_row = s.rows_ - 1u;
  const unsigned last_col = s.cols_ - 1u;
  // Also used for columns. Its arguments are already limited to the grid, so the narrowing loses
  // nothing.
  auto to_row = [](unsigned v) { return static_cast<std::uint16_t>(v); };
  switch (final_byte) {
    case '@':
      ops.insert_cells(n);
      break;
    case 'A':
      // A pending wrap must go when the cursor moves, or the next character would still jump to a
      // new line.
      s.wrap_pending_ = false;
      // Compared before subtracting because unsigned values would wrap: row 3 up by 5 gives 0.
      s.row_ = to_row(s.row_ > n ? s.row_ - n : 0u);
      break;
    case 'B':
    case 'e':
      s.wrap_pending_ = false;
      s.row_ = to_row(std::min(s.row_ + n, last_row));
      break;
    case 'C':
    case 'a':
      s.wrap_pending_ = false;
      s.col_ = to_row(std::min(s.col_ + n, last_col));
      break;
    case 'D':
      s.wrap_pending_ = false;
      s.col_ = to_row(s.col_ > n ? s.col_ - n : 0u);
      break;
    case 'E':
      s.wrap_pending_ = false;
      s.row_ = to_row(std::min(s.row_ + n, last_row));
      s.col_ = 0;
      break;
    case 'F':
      s.wrap_pending_ = false;
      s.row_ = to_row(s.row_ > n ? s.row_ - n : 0u);
      s.col_ = 0;
      break;
    case 'G':
    case '`':
      s.wrap_pending_ = false;
      s.col_ = to_row(std::min<unsigned>(position_param(p, 0), last_col));
      break;
    case 'H':
    case 'f':
      s.wrap_pending_ = false;
      // 24;80 on a 24 x 80 grid gives row 23 and column 79; larger values stop there too, and
      // absent ones give 0.
      s.row_ = to_row(std::min<unsigned>(position_param(p, 0), last_row));
      s.col_ = to_row(std::min<unsigned>(position_param(p, 1), last_col));
      break;
    case 'J':
      ops.erase_in_display(p.first(0));
      break;
    case 'K':
      ops.erase_in_line(p.first(0));
      break;
    case 'L':
      // Acts from the cursor down, while 'S' and 'T' move the whole region wherever the cursor is.
      ops.insert_lines(n);
      break;
    case 'M':
      ops.delete_lines(n);
      break;
    case 'P':
      ops.delete_cells(n);
      break;
    case 'S':
      s.scroll_up(n);
      break;
    case 'T':
      s.scroll_down(n);
      break;
    case 'X':
      ops.erase_cells(ops.row(), s.col_, static_cast<std::size_t>(s.col_) + n);
      break;
    case 'd':
      s.wrap_pending_ = false;
      s.row_ = to_row(std::min<unsigned>(position_param(p, 0), last_row));
      break;
    case 'm':
      ops.sgr(p);
      break;
    case 'r':
      ops.set_scroll_region(p);
      break;
    default:
      break;
  }
}

}  // namespace kyt::term
