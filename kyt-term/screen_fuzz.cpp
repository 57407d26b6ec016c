// libFuzzer target for the escape-sequence parser, the screen and the
// repaint. Input: rows, cols, a chunk size, a resize switch with its size,
// then program output. Checks that nothing crashes, that the model stays
// within its grid, that feeding in chunks equals feeding whole, and that a
// repaint fed to a fresh screen rebuilds the visible state.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "kyt-term/screen.h"

using kyt::term::Screen;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void check_shape(const Screen& s) {
  check(s.main_grid().size() == s.rows() && s.alternate_grid().size() == s.rows(), "row count");
  for (const auto* g : {&s.main_grid(), &s.alternate_grid()}) {
    for (const auto& row : *g) {
      check(row.size() == s.cols(), "column count");
      for (std::size_t c = 0; c < row.size(); ++c) {
        using W = kyt::term::Cell::Width;
        if (row[c].width == W::Wide) check(c + 1 < row.size() && row[c + 1].width == W::WideTail, "wide lead");
        if (row[c].width == W::WideTail) check(c > 0 && row[c - 1].width == W::Wide, "wide tail");
      }
    }
  }
  check(s.cursor().row < s.rows() && s.cursor().col < s.cols(), "cursor inside");
  check(s.scroll_top() <= s.scroll_bottom() && s.scroll_bottom() < s.rows(), "scroll region");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const std::uint16_t rows = static_cast<std::uint16_t>(data[0] % 40);
  const std::uint16_t cols = static_cast<std::uint16_t>(data[1] % 100);
  const std::size_t chunk = 1 + data[2] % 64;
  const bool resize = data[3] & 1;
  const std::uint16_t new_rows = static_cast<std::uint16_t>(data[4] % 40);
  const std::uint16_t new_cols = static_cast<std::uint16_t>(data[5] % 100);
  std::string_view out(reinterpret_cast<const char*>(data + 6), size - 6);
  const std::size_t half = out.size() / 2;

  Screen whole(rows, cols);
  whole.feed(out.substr(0, half));
  if (resize) whole.resize(new_rows, new_cols);
  whole.feed(out.substr(half));
  check_shape(whole);

  Screen pieces(rows, cols);
  if (resize && half == 0) pieces.resize(new_rows, new_cols);
  for (std::size_t i = 0; i < out.size();) {
    std::size_t end = std::min(out.size(), i + chunk);
    if (resize && i < half && end > half) end = half;
    pieces.feed(out.substr(i, end - i));
    if (resize && half > 0 && end == half) pieces.resize(new_rows, new_cols);
    i = end;
  }
  check(pieces.main_grid() == whole.main_grid() && pieces.alternate_grid() == whole.alternate_grid() &&
            pieces.cursor() == whole.cursor() && pieces.pen() == whole.pen() &&
            pieces.title() == whole.title() && pieces.wrap_pending() == whole.wrap_pending() &&
            pieces.saved_cursor() == whole.saved_cursor(),
        "chunked feed equals whole feed");

  std::string paint = whole.repaint();
  Screen again(whole.rows(), whole.cols());
  again.feed(paint);
  check(again.active_grid() == whole.active_grid(), "repaint rebuilds the grid");
  check(again.cursor() == whole.cursor(), "repaint rebuilds the cursor");
  check(again.pen() == whole.pen(), "repaint rebuilds the pen");
  check(again.cursor_visible() == whole.cursor_visible(), "repaint rebuilds cursor visibility");
  check(again.alternate_active() == whole.alternate_active(), "repaint rebuilds the active grid choice");
  // A title grows when invalid bytes become U+FFFD and may then pass the OSC
  // length limit on the way back; shorter ones must come back whole.
  if (!whole.title() || whole.title()->size() < 900) check(again.title() == whole.title(), "repaint rebuilds the title");
  return 0;
}
