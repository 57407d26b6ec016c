#pragma once
// Rendering of screen styles as SGR sequences, used by Screen::repaint.
#include <string>
#include <vector>

#include "kyt-term/screen.h"

namespace kyt::term {

// The SGR sequence that sets exactly this style from any state:
// ESC[0 then the set attributes (1 2 3 4 5 7 8 9), the foreground and the
// background, then m. The default style gives ESC[0m.
std::string write_sgr(const CellStyle& style);

// The SGR parameters of a colour (none for the default colour): 30-37 / 90-97
// (40-47 / 100-107 for a background) for indexes 0-15, else 38;5;i or
// 38;2;r;g;b (48 for a background).
std::vector<unsigned> write_color_params(const Color& color, bool foreground);

}  // namespace kyt::term
