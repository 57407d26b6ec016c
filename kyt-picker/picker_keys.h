#pragma once
// The endpoint picker's keys: what one key press does on each screen.
#include <optional>

#include "kyt-picker/picker_model.h"

namespace kyt::cli {

// A key press as the picker tells keys apart; every other key is Other.
struct PickerKey {
  enum class Kind : std::uint8_t { Char, Backspace, Enter, Left, Right, Up, Down, Esc, Other };
  Kind kind = Kind::Other;
  char32_t ch = 0;  // for Char
  bool ctrl = false;
  static PickerKey of(Kind k) { return PickerKey{k, 0, false}; }
  static PickerKey character(char32_t c, bool ctrl = false) { return PickerKey{Kind::Char, c, ctrl}; }
};

// Applies one key press to the model on its current screen (after the loop
// has cleared the notice) and returns the outcome it confirms, if any.
// Ctrl+c gives Quit on every screen.
std::optional<PickerOutcome> handle_picker_key(PickerModel& model, const PickerKey& key);

}  // namespace kyt::cli
