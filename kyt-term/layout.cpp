/*
 * Divides a rectangle's height among bands, fixed ones first and rest ones from what remains, then
 * stacks the results downwards; a separate function cuts the width in two.
 */
#include "kyt-term/layout.h"

#include <algorithm>

namespace kyt::term {

std::vector<Rect> split_rows(Rect area, std::span<const Band> bands) {
  const std::size_t rests = static_cast<std::size_t>(
      std::count_if(bands.begin(), bands.end(), [](const Band& b) { return b.kind == Band::Kind::Rest; }));
  std::size_t left = area.h;
  // One row per rest band is set aside before the fixed bands are served: height 5 with a fixed
  // band of 10 and one rest band gives 4 and 1.
  const std::size_t reserved = std::min(rests, left);
  left -= reserved;
  std::vector<std::size_t> heights(bands.size(), 0);
  for (std::size_t i = 0; i < bands.size(); ++i) {
    if (bands[i].kind != Band::Kind::Fixed) continue;
    heights[i] = std::min<std::size_t>(bands[i].rows, left);
    left -= heights[i];
  }
  std::size_t rest_rows = reserved + left;
  std::size_t rest_index = 0;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    if (bands[i].kind != Band::Kind::Rest) continue;
    // The division is reached only when a rest band exists, so rests is not zero. Seven rows among
    // three give 3, 2, 2.
    const std::size_t share = rest_rows / rests + (rest_index < rest_rows % rests ? 1 : 0);
    heights[i] = share;
    ++rest_index;
  }
  std::vector<Rect> out;
  std::uint16_t y = area.y;
  for (std::size_t h : heights) {
    out.push_back(Rect{area.x, y, area.w, static_cast<std::uint16_t>(h)});
    y = static_cast<std::uint16_t>(y + h);
  }
  return out;
}

std::pair<Rect, Rect> split_halves(Rect area) {
  const std::uint16_t left = area.w / 2;
  return {Rect{area.x, area.y, left, area.h},
          Rect{static_cast<std::uint16_t>(area.x + left), area.y, static_cast<std::uint16_t>(area.w - left), area.h}};
}

}  // namespace kyt::term
