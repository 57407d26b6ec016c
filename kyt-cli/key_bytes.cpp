/*
 * Encodes a decoded key press as terminal input bytes. key_to_terminal_bytes folds the modifiers
 * into one number and picks a form by key: cursor_key_bytes for arrows, Home and End,
 * tilde_key_bytes for the numbered keys, and plain bytes for the rest. No state is kept between
 * keys.
 */
#include "kyt-cli/key_bytes.h"

#include <fmt/format.h>

#include "kyt-codec/utf8.h"

namespace kyt::cli {

namespace {

constexpr char kEsc = '\x1b';

}  // namespace

std::string cursor_key_bytes(char final, unsigned m) {
  if (m == 1) return fmt::format("\x1b[{}", final);
  return fmt::format("\x1b[1;{}{}", m, final);
}

std::string tilde_key_bytes(unsigned n, unsigned m) {
  if (m == 1) return fmt::format("\x1b[{}~", n);
  return fmt::format("\x1b[{};{}~", n, m);
}

std::string key_to_terminal_bytes(const term::KeyPress& key) {
  using term::KeyCode;
  const bool shift = (key.mods & term::kModShift) != 0;
  const bool alt = (key.mods & term::kModAlt) != 0;
  const bool control = (key.mods & term::kModControl) != 0;
  // Shift with Control gives 1 + 1 + 4 = 6, and no modifier gives 1, the value for which the
  // parameter is left out.
  const unsigned m = 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (control ? 4 : 0);
  switch (key.code) {
    case KeyCode::Backspace: return control ? "\x08" : "\x7f";
    case KeyCode::Enter: return "\r";
    case KeyCode::Up: return cursor_key_bytes('A', m);
    case KeyCode::Down: return cursor_key_bytes('B', m);
    case KeyCode::Right: return cursor_key_bytes('C', m);
    case KeyCode::Left: return cursor_key_bytes('D', m);
    case KeyCode::Home: return cursor_key_bytes('H', m);
    case KeyCode::End: return cursor_key_bytes('F', m);
    case KeyCode::Insert: return tilde_key_bytes(2, m);
    case KeyCode::Delete: return tilde_key_bytes(3, m);
    case KeyCode::PageUp: return tilde_key_bytes(5, m);
    case KeyCode::PageDown: return tilde_key_bytes(6, m);
    case KeyCode::Tab: return "\t";
    case KeyCode::BackTab: return "\x1b[Z";
    case KeyCode::Esc: return std::string(1, kEsc);
    case KeyCode::F: {
      static constexpr char kFirstFour[] = {'P', 'Q', 'R', 'S'};
      // The numbers skip 16 and 22, hence a table: F6 is entry 1 and gives 17, F11 is entry 6 and
      // gives 23.
      static constexpr unsigned kTilde[] = {15, 17, 18, 19, 20, 21, 23, 24};
      if (key.f >= 1 && key.f <= 4) {
        const char final = kFirstFour[key.f - 1];
        // Without modifiers F1 to F4 start with ESC O and not ESC [, so cursor_key_bytes does not
        // fit here.
        return m == 1 ? fmt::format("\x1bO{}", final) : fmt::format("\x1b[1;{}{}", m, final);
      }
      if (key.f >= 5 && key.f <= 12) return tilde_key_bytes(kTilde[key.f - 5], m);
      return {};
    }
    case KeyCode::Char: {
      char32_t c = key.ch;
      // Control gives the same byte with or without Shift: 'A' is 65, folded to 97, and 97 - 96 is
      // 1.
      const char32_t folded = (c >= U'A' && c <= U'Z') ? c + 32 : c;
      std::string out;
      if (alt) out.push_back(kEsc);
      if (control && folded >= U'a' && folded <= U'z') {
        out.push_back(static_cast<char>(folded - 96));
        return out;
      }
      // Control is dropped for characters other than the letters a to z, so Control with '[' sends
      // a plain "[".
      proto::append_utf8(out, c);
      return out;
    }
    case KeyCode::Null:
    case KeyCode::Other: return {};
  }
  return {};
}

}  // namespace kyt::cli
