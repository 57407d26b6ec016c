#pragma once
// Splitting a screen area into bands: top to bottom into fixed bands of n
// rows and rest bands that share what is left, and side by side into two
// halves.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kyt::term {

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t w = 0;
  std::uint16_t h = 0;
  bool operator==(const Rect&) const = default;
};

struct Band {
  enum class Kind : std::uint8_t { Fixed, Rest };
  Kind kind = Kind::Rest;
  std::uint16_t rows = 0;
  static constexpr Band fixed(std::uint16_t n) { return {Kind::Fixed, n}; }
  static constexpr Band rest() { return {Kind::Rest, 0}; }
};

// One rectangle per band, top to bottom, together covering `area`. Each rest
// band gets at least one row while the area has rows for it; fixed bands get
// their rows in order while rows remain, and the rest bands share what is
// left (the first ones get one more row when it does not divide evenly).
std::vector<Rect> split_rows(Rect area, std::span<const Band> bands);

// The left and right halves of `area`; the right one gets the odd column.
std::pair<Rect, Rect> split_halves(Rect area);

}  // namespace kyt::term
