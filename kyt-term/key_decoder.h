#pragma once
// The bytes a person's terminal sends, decoded into key presses, mouse
// reports, pastes and focus changes.
//
// Understood: UTF-8 text; control bytes as Ctrl-letter keys (0x08 is
// Ctrl-Backspace, 0x7F Backspace, 0x09 Tab, 0x0D Enter); CSI and SS3 cursor,
// editing and function keys, with the "1;m" modifier parameter (m - 1 is a
// bit set: 1 Shift, 2 Alt, 4 Control); ESC before a key as Alt; SGR mouse
// reports (ESC [ < b ; x ; y M/m); bracketed paste (ESC [ 200 ~ … ESC [ 201 ~);
// focus reports (ESC [ I, ESC [ O). Other well-formed sequences are dropped
// whole. A terminal reports no key releases or repeats.
//
// An ESC is ambiguous until the next byte: alone it is the Esc key, followed
// quickly by more it starts a sequence. When `escape_pending()` after a
// feed, the reader waits `kLoneEscWait` for more bytes and calls `flush()`
// if none came.
//
//   KeyDecoder decoder;
//   std::vector<InputEvent> events;
//   decoder.feed(bytes, events);
//   if (decoder.escape_pending() && nothing arrives within kLoneEscWait) decoder.flush(events);
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt-term/utf8_codec.h"

namespace kyt::term {

inline constexpr std::chrono::milliseconds kLoneEscWait{25};

enum class KeyCode : std::uint8_t {
  Backspace,
  Enter,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Tab,
  BackTab,
  Delete,
  Insert,
  F,     // function key `f`
  Char,  // character `ch`
  Null,
  Esc,
  Other,  // a key with no terminal bytes of its own
};

// Modifier bits of a key or mouse event.
inline constexpr std::uint8_t kModShift = 1;
inline constexpr std::uint8_t kModAlt = 2;
inline constexpr std::uint8_t kModControl = 4;

struct KeyPress {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;     // Char: the character
  std::uint8_t f = 0;  // F: the number, 1 for F1
  std::uint8_t mods = 0;
  bool operator==(const KeyPress&) const = default;
};

enum class MouseKind : std::uint8_t { Down, Up, Drag, Moved, ScrollDown, ScrollUp, ScrollLeft, ScrollRight };
enum class MouseButton : std::uint8_t { Left, Middle, Right, None };

struct MouseEvent {
  MouseKind kind = MouseKind::Moved;
  MouseButton button = MouseButton::None;  // Down, Up, Drag: the button
  std::uint16_t col = 0;                   // 0-based
  std::uint16_t row = 0;                   // 0-based
  std::uint8_t mods = 0;
  bool operator==(const MouseEvent&) const = default;
};

// Pasted text as the terminal sent it (without the bracket markers). A long
// paste arrives in several events: the first has `begins`, the last `ends`.
struct PasteEvent {
  std::string text;
  bool begins = true;
  bool ends = true;
  bool operator==(const PasteEvent&) const = default;
};

struct FocusEvent {
  bool gained = true;
  bool operator==(const FocusEvent&) const = default;
};

using InputEvent = std::variant<KeyPress, MouseEvent, PasteEvent, FocusEvent>;

class KeyDecoder {
 public:
  // Decodes `bytes`, appending every completed event to `out`. Bytes of an
  // unfinished sequence or character are kept for the next feed; pasted text
  // received so far is handed out at the end of each feed.
  void feed(std::span<const std::uint8_t> bytes, std::vector<InputEvent>& out);
  void feed(std::string_view bytes, std::vector<InputEvent>& out);

  // True when the kept bytes start with an ESC that may be a key of its own.
  bool escape_pending() const;

  // Ends the wait after a lone ESC: ESC alone is the Esc key, ESC with "["
  // or "O" is that character with Alt, a longer unfinished sequence is the
  // Esc key followed by its other bytes decoded as typed.
  void flush(std::vector<InputEvent>& out);

 private:
  // Decodes from the front of `pending_`; returns false when it needs more.
  bool step(std::vector<InputEvent>& out);
  bool step_escape(std::vector<InputEvent>& out);
  bool step_plain(std::size_t at, std::uint8_t mods, std::size_t& used, std::vector<InputEvent>& out);
  void step_paste(std::vector<InputEvent>& out);

  std::string pending_;
  bool in_paste_ = false;
  bool paste_begun_ = false;  // a part of the current paste was handed out
};

}  // namespace kyt::term
