#pragma once
// The model of what a hosted program's terminal shows: a main and an
// alternate grid of styled cells, the cursor, a scroll region, the pen, the
// cursor's visibility and the window title. Program output goes in through
// feed(); repaint() renders the model as bytes for a freshly attached client.
// There is no lock here: the owner serialises every call.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-term/vt_parser.h"

namespace kyt::term {

struct Color {
  enum class Kind : std::uint8_t { Default, Indexed, Rgb };
  Kind kind = Kind::Default;
  std::uint8_t r = 0;  // the palette index for Kind::Indexed
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  static constexpr Color default_color() { return {}; }
  static constexpr Color indexed(std::uint8_t i) { return {Kind::Indexed, i, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {Kind::Rgb, r, g, b};
  }
  std::uint8_t index() const { return r; }
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

struct CellStyle {
  bool bold : 1 = false;
  bool dim : 1 = false;
  bool italic : 1 = false;
  bool underline : 1 = false;
  bool blink : 1 = false;
  bool inverse : 1 = false;
  bool hidden : 1 = false;
  bool strikethrough : 1 = false;
  Color fg;
  Color bg;
  friend constexpr bool operator==(const CellStyle&, const CellStyle&) = default;
};

// One grid cell. A character two columns wide occupies its cell (Width::Wide)
// and the cell to its right (Width::WideTail, whose character is 0). Up to two
// zero-width characters (combining marks, joiners, variation selectors) ride
// on the cell they follow.
struct Cell {
  enum class Width : std::uint8_t { Narrow, Wide, WideTail };
  char32_t ch = U' ';
  std::array<char32_t, 2> marks{};  // 0 = unused
  CellStyle style;
  Width width = Width::Narrow;

  static constexpr Cell blank() { return {}; }
  friend constexpr bool operator==(const Cell&, const Cell&) = default;
};

using Row = std::vector<Cell>;
using Grid = std::vector<Row>;

struct CursorPos {
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  friend constexpr bool operator==(const CursorPos&, const CursorPos&) = default;
};

class Screen : public VtHandler {
 public:
  // The model never grows past this many rows or columns, whatever size it is
  // asked for, so a size taken from a request cannot exhaust memory.
  static constexpr std::uint16_t kMaxRows = 500;
  static constexpr std::uint16_t kMaxCols = 1000;

  // The size that a screen asked for rows x cols keeps: each cut to its cap,
  // 0 left as it is (a terminal of unknown size). A hosted program's
  // terminal is given this size, so the program never draws past it.
  static constexpr std::pair<std::uint16_t, std::uint16_t> kept_size(std::uint16_t rows, std::uint16_t cols) {
    return {std::min(rows, kMaxRows), std::min(cols, kMaxCols)};
  }

  // A screen of rows x cols blank cells (0 counts as 1), cursor at the top left.
  Screen(std::uint16_t rows, std::uint16_t cols);

  // Interprets a piece of program output. Never fails.
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes) {
    feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Changes the size (0 counts as 1), keeping the top-left cells that fit.
  void resize(std::uint16_t rows, std::uint16_t cols);
  // Bytes that redraw the active grid, title, pen, cursor visibility and
  // position on a terminal of the same size.
  std::string repaint() const;

  // Parser actions.
  void print(char32_t c) override;
  void print_ascii(std::span<const std::uint8_t> run) override;
  void execute(std::uint8_t byte) override;
  void csi_dispatch(const CsiParams& params, std::span<const std::uint8_t> intermediates,
                    std::uint8_t final_byte) override;
  void esc_dispatch(std::span<const std::uint8_t> intermediates, std::uint8_t final_byte) override;
  void osc_dispatch(std::span<const std::string_view> params) override;

  // Moves the scroll region's rows up (scroll_up) or down by k, bringing in
  // rows of erase cells.
  void scroll_up(std::size_t k);
  void scroll_down(std::size_t k);
  // Enters (on) or leaves the alternate grid; save is true for mode 1049.
  void set_alternate_screen(bool on, bool save);

  // Read access.
  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }
  const Cell& cell(std::size_t row, std::size_t col) const { return active()[row][col]; }
  const Grid& active_grid() const { return active(); }
  const Grid& main_grid() const { return main_; }
  const Grid& alternate_grid() const { return alt_; }
  CursorPos cursor() const { return {row_, col_}; }
  std::optional<CursorPos> saved_cursor() const { return saved_; }
  const std::optional<std::string>& title() const { return title_; }
  const CellStyle& pen() const { return pen_; }
  std::uint16_t scroll_top() const { return top_; }
  std::uint16_t scroll_bottom() const { return bottom_; }
  bool alternate_active() const { return alt_active_; }
  bool cursor_visible() const { return cursor_visible_; }
  bool wrap_pending() const { return wrap_pending_; }
  // The text of a row of the active grid, trailing spaces removed (tests,
  // debugging).
  std::string row_text(std::size_t row) const;

 private:
  friend void screen_csi_dispatch(Screen&, const CsiParams&, std::span<const std::uint8_t>,
                                  std::uint8_t);
  friend struct ScreenOps;

  Grid& active() { return alt_active_ ? alt_ : main_; }
  const Grid& active() const { return alt_active_ ? alt_ : main_; }
  Cell erase_cell() const;
  // Makes n cells from `first` on erase cells (copied from a cached row of
  // them: scrolling refills a whole row per line feed).
  void fill_erase(Cell* first, std::size_t n);
  void line_feed();
  void attach_mark(char32_t c);
  void full_reset();

  VtParser parser_;
  Row erase_cache_;
  std::optional<CursorPos> saved_;
  Grid main_;
  Grid alt_;
  std::optional<std::string> title_;
  CellStyle pen_;
  std::uint16_t rows_ = 1;
  std::uint16_t cols_ = 1;
  std::uint16_t row_ = 0;
  std::uint16_t col_ = 0;
  std::uint16_t top_ = 0;
  std::uint16_t bottom_ = 0;
  bool alt_active_ = false;
  bool cursor_visible_ = true;
  bool wrap_pending_ = false;
};

// Applies one CSI sequence to the screen (cursor moves, erase, insert and
// delete, scrolling, modes, SGR, scroll region).
void screen_csi_dispatch(Screen& s, const CsiParams& params,
                         std::span<const std::uint8_t> intermediates, std::uint8_t final_byte);

// std::rotate for the rows of a grid: moves row references, never cells.
void rotate_rows(Grid::iterator first, Grid::iterator middle, Grid::iterator last);

// Repairs wide characters cut in two by an edit of the row: a wide lead cell
// without its tail, or a tail without its lead, becomes a narrow space in the
// same style.
void repair_wide_cells(Row& row);

// The display width of c in cells: 0 (rides on the previous cell), 1 or 2.
// Control characters give -1.
int char_width(char32_t c);

}  // namespace kyt::term
