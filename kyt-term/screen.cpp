/*
 * Keeps a terminal's picture up to date as program output arrives: feed() hands bytes to the
 * parser, which calls back into the print, execute and dispatch methods. These change the active
 * grid at row_ and col_ with the style in pen_. A character that fills the last column leaves the
 * cursor on it and sets wrap_pending_; the next character with a width does the wrap, so code that
 * moves the cursor clears the flag. Rows keep exactly cols_ cells, and edits that may split a wide
 * character end in repair_wide_cells.
 */
#include "kyt-term/screen.h"

#include "kyt-term/utf8_codec.h"

#include <utf8proc.h>

#include <algorithm>

namespace kyt::term {
namespace {

std::uint16_t clamp_dim(std::uint16_t v, std::uint16_t max) {
  return std::clamp<std::uint16_t>(v, 1, max);
}

Grid blank_grid(std::size_t rows, std::size_t cols) {
  return Grid(rows, Row(cols, Cell::blank()));
}

// A grid of the new size holding the old cells that fit, at the same place.
Grid resize_grid(const Grid& old, std::size_t rows, std::size_t cols) {
  Grid g = blank_grid(rows, cols);
  for (std::size_t r = 0; r < std::min(rows, old.size()); ++r) {
    std::size_t n = std::min(cols, old[r].size());
    std::copy_n(old[r].begin(), n, g[r].begin());
    // Fewer columns can cut a wide character at the new right edge, leaving a lead without its
    // tail.
    repair_wide_cells(g[r]);
  }
  return g;
}

// Decodes UTF-8 with U+FFFD for each invalid subpart and leaves out control
// characters (C0, DEL, C1), which must never reach the title sequence of a
// repaint.
std::string title_text(std::string_view bytes) {
  std::string out;
  Utf8Decoder dec;
  auto keep = [&out](char32_t c) {
    // Tests code points after decoding, so UTF-8 continuation bytes, which can share the values of
    // C1 controls, are not dropped.
    if (c >= 0x20 && !(c >= 0x7F && c < 0xA0)) append_utf8(out, c);
  };
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    switch (dec.push(static_cast<std::uint8_t>(bytes[i]), cp)) {
      case Utf8Decoder::Result::Pending:
        ++i;
        break;
      case Utf8Decoder::Result::Char:
        keep(cp);
        ++i;
        break;
      case Utf8Decoder::Result::Invalid:
        keep(0xFFFD);
        ++i;
        break;
      // The byte ended an unfinished sequence without being part of it, so i stays put and the
      // byte is pushed again as the start of something new.
      case Utf8Decoder::Result::Break:
        keep(0xFFFD);
        break;
    }
  }
  if (dec.pending()) keep(0xFFFD);
  return out;
}

}  // namespace

void rotate_rows(Grid::iterator first, Grid::iterator middle, Grid::iterator last) {
  // Moving by one row is what every line feed at the bottom does; spare it
  // the general rotation's swaps.
  if (middle - first == 1) {
    Row top = std::move(*first);
    std::move(first + 1, last, first);
    *(last - 1) = std::move(top);
  } else if (last - middle == 1) {
    Row bottom = std::move(*(last - 1));
    std::move_backward(first, last - 1, last);
    *first = std::move(bottom);
  } else {
    std::rotate(first, middle, last);
  }
}

int char_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return -1;
  if (c < 0x7F) return 1;
  // Line and paragraph separators count as controls here, so print() drops them.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return -1;
    default:
      break;
  }
  return std::clamp(utf8proc_charwidth(static_cast<utf8proc_int32_t>(c)), 0, 2);
}

void repair_wide_cells(Row& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    Cell& c = row[i];
    bool broken = false;
    if (c.width == Cell::Width::Wide) {
      broken = i + 1 >= row.size() || row[i + 1].width != Cell::Width::WideTail;
    } else if (c.width == Cell::Width::WideTail) {
      broken = i == 0 || row[i - 1].width != Cell::Width::Wide;
    }
    if (broken) c = Cell{U' ', {}, c.style, Cell::Width::Narrow};
  }
}

Screen::Screen(std::uint16_t rows, std::uint16_t cols)
    : main_(), alt_(), rows_(clamp_dim(rows, kMaxRows)), cols_(clamp_dim(cols, kMaxCols)) {
  // Built here rather than in the initialiser list because main_ and alt_ are declared before
  // rows_ and cols_ and so are initialised first.
  main_ = blank_grid(rows_, cols_);
  alt_ = blank_grid(rows_, cols_);
  bottom_ = static_cast<std::uint16_t>(rows_ - 1);
}

void Screen::feed(std::span<const std::uint8_t> bytes) { parser_.advance(*this, bytes); }

void Screen::resize(std::uint16_t rows, std::uint16_t cols) {
  rows = clamp_dim(rows, kMaxRows);
  cols = clamp_dim(cols, kMaxCols);
  main_ = resize_grid(main_, rows, cols);
  alt_ = resize_grid(alt_, rows, cols);
  rows_ = rows;
  cols_ = cols;
  // The region goes back to full height, since its old limits may lie outside the new grid. saved_
  // is not touched; it is clamped when it is restored.
  top_ = 0;
  bottom_ = static_cast<std::uint16_t>(rows - 1);
  wrap_pending_ = false;
  row_ = std::min<std::uint16_t>(row_, rows - 1);
  col_ = std::min<std::uint16_t>(col_, cols - 1);
}

Cell Screen::erase_cell() const {
  Cell c;
  c.style.bg = pen_.bg;
  return c;
}

// Rebuilds the cached row when the width or the pen's background has changed. The size is tested
// first, and cols_ is at least 1, so element 0 is read only when it exists.
void Screen::fill_erase(Cell* first, std::size_t n) {
  if (erase_cache_.size() != cols_ || !(erase_cache_[0] == erase_cell())) {
    erase_cache_.assign(cols_, erase_cell());
  }
  std::copy_n(erase_cache_.data(), std::min<std::size_t>(n, cols_), first);
}

// Scrolls only when the cursor is on the region's bottom row; below the region it moves down and
// then stays on the last grid row. The column is kept.
void Screen::line_feed() {
  if (row_ == bottom_) {
    scroll_up(1);
  } else if (row_ + 1 < rows_) {
    ++row_;
  }
}

void Screen::scroll_up(std::size_t k) {
  if (k == 0 || bottom_ < top_) return;
  std::size_t height = bottom_ - top_ + 1u;
  // With top_ 2 and bottom_ 5 the height is 4, so k = 10 becomes 4 and the region is blanked;
  // without the cap the iterators below would leave it.
  k = std::min(k, height);
  Grid& g = active();
  auto first = g.begin() + top_;
  auto last = g.begin() + bottom_ + 1;
  rotate_rows(first, first + static_cast<std::ptrdiff_t>(k), last);
  // The rows that scrolled off now sit at the region's bottom and are overwritten in place, which
  // reuses their storage.
  for (auto it = last - static_cast<std::ptrdiff_t>(k); it != last; ++it) fill_erase(it->data(), cols_);
}

void Screen::scroll_down(std::size_t k) {
  if (k == 0 || bottom_ < top_) return;
  std::size_t height = bottom_ - top_ + 1u;
  k = std::min(k, height);
  Grid& g = active();
  auto first = g.begin() + top_;
  auto last = g.begin() + bottom_ + 1;
  rotate_rows(first, last - static_cast<std::ptrdiff_t>(k), last);
  for (auto it = first; it != first + static_cast<std::ptrdiff_t>(k); ++it) fill_erase(it->data(), cols_);
}

// print() for a run of printable ASCII, a row's worth at a time, without
// width lookups.
void Screen::print_ascii(std::span<const std::uint8_t> run) {
  // On 80 columns with the cursor at 78, a run of 5 fills columns 78 and 79 and sets
  // wrap_pending_; the next pass wraps and writes 3 cells, leaving col_ at 3.
  const std::uint8_t* p = run.data();
  std::size_t n = run.size();
  const Cell tmpl{U' ', {}, pen_, Cell::Width::Narrow};
  while (n > 0) {
    if (wrap_pending_) {
      col_ = 0;
      line_feed();
      wrap_pending_ = false;
    }
    Row& row = active()[row_];
    const std::size_t k = std::min<std::size_t>(n, cols_ - col_);
    // Only a wide character straddling either end of the written stretch can
    // be cut in two.
    const bool cut = row[col_].width == Cell::Width::WideTail ||
                     (col_ + k < cols_ && row[col_ + k].width == Cell::Width::WideTail);
    Cell* cells = row.data() + col_;
    std::fill_n(cells, k, tmpl);
    for (std::size_t i = 0; i < k; ++i) cells[i].ch = p[i];
    if (cut) repair_wide_cells(row);
    p += k;
    n -= k;
    if (col_ + k < cols_) {
      col_ = static_cast<std::uint16_t>(col_ + k);
    } else {
      col_ = static_cast<std::uint16_t>(cols_ - 1);
      wrap_pending_ = true;
    }
  }
}

void Screen::attach_mark(char32_t c) {
  Row& row = active()[row_];
  std::size_t col;
  if (wrap_pending_) {
    col = col_;
  } else if (col_ > 0) {
    col = col_ - 1u;
  } else {
    return;  // nothing before the cursor to attach to
  }
  if (row[col].width == Cell::Width::WideTail && col > 0) --col;
  // Takes the first free slot; a third mark finds none and is dropped.
  for (char32_t& m : row[col].marks) {
    if (m == 0) {
      m = c;
      return;
    }
  }
}

void Screen::print(char32_t c) {
  int w = char_width(c);
  if (w < 0) return;
  if (w == 0) {
    attach_mark(c);
    return;
  }
  if (w == 2 && cols_ < 2) {
    // No room for two columns: show that something was there.
    c = 0xFFFD;
    w = 1;
  }
  // A wide character does not start in the last column: it wraps early, and that column keeps what
  // it held. After this, col_ + 1 is inside the row for a wide character.
  if (wrap_pending_ || (w == 2 && col_ + 1u >= cols_)) {
    col_ = 0;
    line_feed();
    wrap_pending_ = false;
  }
  Row& row = active()[row_];
  // Read before the writes below, which replace these widths; overwriting half of a wide character
  // leaves the other half to be repaired.
  bool was_wide = row[col_].width != Cell::Width::Narrow ||
                  (w == 2 && row[col_ + 1u].width != Cell::Width::Narrow);
  row[col_] = Cell{c, {}, pen_, w == 2 ? Cell::Width::Wide : Cell::Width::Narrow};
  if (w == 2) row[col_ + 1u] = Cell{0, {}, pen_, Cell::Width::WideTail};
  if (was_wide) repair_wide_cells(row);
  if (col_ + static_cast<unsigned>(w) < cols_) {
    col_ = static_cast<std::uint16_t>(col_ + w);
  } else {
    col_ = static_cast<std::uint16_t>(cols_ - 1);
    wrap_pending_ = true;
  }
}

void Screen::execute(std::uint8_t byte) {
  switch (byte) {
    case 0x08:
      wrap_pending_ = false;
      if (col_ > 0) --col_;
      break;
    case 0x09:
      wrap_pending_ = false;
      // Goes to the next multiple of 8: column 10 gives 16, while 79 on an 80-column screen stays
      // at 79.
      col_ = static_cast<std::uint16_t>(std::min<unsigned>(cols_ - 1u, (col_ / 8u) * 8u + 8u));
      break;
    case 0x0D:
      wrap_pending_ = false;
      col_ = 0;
      break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      wrap_pending_ = false;
      line_feed();
      break;
    default:
      break;
  }
}

void Screen::esc_dispatch(std::span<const std::uint8_t> intermediates, std::uint8_t final_byte) {
  if (!intermediates.empty()) return;
  switch (final_byte) {
    case '7':
      saved_ = CursorPos{row_, col_};
      break;
    case '8':
      if (saved_) {
        row_ = std::min<std::uint16_t>(saved_->row, rows_ - 1);
        col_ = std::min<std::uint16_t>(saved_->col, cols_ - 1);
        wrap_pending_ = false;
      }
      break;
    case 'D':
      wrap_pending_ = false;
      line_feed();
      break;
    case 'E':
      wrap_pending_ = false;
      col_ = 0;
      line_feed();
      break;
    case 'M':
      wrap_pending_ = false;
      if (row_ == top_) {
        scroll_down(1);
      } else if (row_ > 0) {
        --row_;
      }
      break;
    case 'c':
      full_reset();
      break;
    default:
      break;
  }
}

void Screen::full_reset() {
  main_ = blank_grid(rows_, cols_);
  alt_ = blank_grid(rows_, cols_);
  title_.reset();
  saved_.reset();
  pen_ = CellStyle{};
  row_ = 0;
  col_ = 0;
  top_ = 0;
  bottom_ = static_cast<std::uint16_t>(rows_ - 1);
  alt_active_ = false;
  cursor_visible_ = true;
  wrap_pending_ = false;
}

void Screen::osc_dispatch(std::span<const std::string_view> params) {
  if (params.empty() || (params[0] != "0" && params[0] != "2")) return;
  std::string title;
  // A title may contain semicolons, which split it into parameters: 2, a, b is joined again as
  // a;b. With no text the title is empty but set, and repaint() still sends it.
  for (std::size_t i = 1; i < params.size(); ++i) {
    if (i > 1) title.push_back(';');
    title += title_text(params[i]);
  }
  title_ = std::move(title);
}

void Screen::set_alternate_screen(bool on, bool save) {
  if (on && !alt_active_) {
    if (save) saved_ = CursorPos{row_, col_};
    alt_ = blank_grid(rows_, cols_);
    alt_active_ = true;
    wrap_pending_ = false;
    row_ = 0;
    col_ = 0;
  } else if (!on && alt_active_) {
    alt_active_ = false;
    // Mode 1049 puts the cursor back and uses up saved_; the other modes leave both alone. The
    // clamp below is needed because a resize may have shrunk the grid.
    if (save) {
      if (saved_) {
        row_ = saved_->row;
        col_ = saved_->col;
      }
      saved_.reset();
    }
    wrap_pending_ = false;
    row_ = std::min<std::uint16_t>(row_, rows_ - 1);
    col_ = std::min<std::uint16_t>(col_, cols_ - 1);
  } else if (on && save && alt_active_) {
    alt_ = blank_grid(rows_, cols_);
  }
}

void Screen::csi_dispatch(const CsiParams& params, std::span<const std::uint8_t> intermediates,
                          std::uint8_t final_byte) {
  screen_csi_dispatch(*this, params, intermediates, final_byte);
}

std::string Screen::row_text(std::size_t row) const {
  std::string out;
  for (const Cell& c : active()[row]) {
    if (c.width == Cell::Width::WideTail) continue;
    append_utf8(out, c.ch);
    for (char32_t m : c.marks) {
      if (m != 0) append_utf8(out, m);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace kyt::term
