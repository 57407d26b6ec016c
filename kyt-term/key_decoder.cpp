/*
 * Turns a terminal's byte stream into input events, whatever the sizes of the reads. feed()
 * appends to `pending_` and calls step() until it can make no more progress; step() hands the
 * front of the buffer to the paste, escape or plain decoder according to `in_paste_` and the first
 * byte. A decoder that lacks bytes returns false and leaves them in place, so the next feed starts
 * that sequence again from its first byte. A lone ESC stays in the buffer until more bytes arrive
 * or flush() settles it. Inside a paste bytes are text, and only the end marker leads back to key
 * decoding.
 */
#include "kyt-term/key_decoder.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace kyt::term {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A sequence that has not ended after this many bytes is dropped.
constexpr std::size_t kMaxSequence = 256;

// These helpers zero the fields that a key does not use, which matters because KeyPress equality
// compares all of them.
KeyPress key(KeyCode code, std::uint8_t mods = 0) { return KeyPress{code, 0, 0, mods}; }
KeyPress char_key(char32_t ch, std::uint8_t mods = 0) { return KeyPress{KeyCode::Char, ch, 0, mods}; }
KeyPress f_key(std::uint8_t n, std::uint8_t mods) { return KeyPress{KeyCode::F, 0, n, mods}; }

// The modifier bits of the parameter m (1 + Shift 1 + Alt 2 + Control 4);
// other bits are dropped.
std::uint8_t mods_of(unsigned m) {
  // Catches 0 too, where m - 1 would wrap around and set every modifier. As an example, 6 gives 5,
  // which is Shift and Control.
  if (m <= 1) return 0;
  return static_cast<std::uint8_t>((m - 1) & (kModShift | kModAlt | kModControl));
}

// The numbers of a parameter text "a;b;c"; an empty one counts as 0. nullopt
// when the text holds anything but digits and ";".
std::optional<std::vector<unsigned>> numbers_of(std::string_view params) {
  std::vector<unsigned> out;
  // No parameters at all give an empty list, not one 0, so callers can tell "ESC [ I" from a
  // sequence with numbers. In contrast "1;" gives 1 and 0.
  if (params.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(params.find(';', start), params.size());
    const std::string_view part = params.substr(start, end - start);
    unsigned value = 0;
    if (!part.empty()) {
      const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
      // On overflow from_chars still moves past all the digits, so this test rejects only foreign
      // characters and leaves a huge number to the next line.
      if (ptr != part.data() + part.size()) return std::nullopt;
      if (ec == std::errc::result_out_of_range) value = 65535;
    }
    out.push_back(value);
    if (end == params.size()) return out;
    start = end + 1;
  }
}

// The key of a final letter (cursor keys, Home/End, F1-F4); nullopt for
// other letters.
std::optional<KeyPress> letter_key(char final, std::uint8_t mods) {
  switch (final) {
    case 'A': return key(KeyCode::Up, mods);
    case 'B': return key(KeyCode::Down, mods);
    case 'C': return key(KeyCode::Right, mods);
    case 'D': return key(KeyCode::Left, mods);
    case 'H': return key(KeyCode::Home, mods);
    case 'F': return key(KeyCode::End, mods);
    case 'P': return f_key(1, mods);
    case 'Q': return f_key(2, mods);
    case 'R': return f_key(3, mods);
    case 'S': return f_key(4, mods);
    default: return std::nullopt;
  }
}

// The key of "ESC [ n ~"; nullopt for numbers that name none.
std::optional<KeyPress> tilde_key(unsigned n, std::uint8_t mods) {
  switch (n) {
    case 1:
    case 7: return key(KeyCode::Home, mods);
    case 2: return key(KeyCode::Insert, mods);
    case 3: return key(KeyCode::Delete, mods);
    case 4:
    case 8: return key(KeyCode::End, mods);
    case 5: return key(KeyCode::PageUp, mods);
    case 6: return key(KeyCode::PageDown, mods);
    // The numbers skip 16 and 22, so the offset grows by one after each hole: 15 is F5, 17 is F6,
    // 21 is F10 and 23 is F11.
    case 11: case 12: case 13: case 14: case 15: return f_key(static_cast<std::uint8_t>(n - 10), mods);
    case 17: case 18: case 19: case 20: case 21: return f_key(static_cast<std::uint8_t>(n - 11), mods);
    case 23: case 24: return f_key(static_cast<std::uint8_t>(n - 12), mods);
    default: return std::nullopt;
  }
}

// The keypad keys of SS3 in application keypad mode.
std::optional<KeyPress> keypad_key(char final) {
  if (final == 'M') return key(KeyCode::Enter);
  // The letters p to y stand for 0 to 9 in order, so q is the digit 1.
  if (final >= 'p' && final <= 'y') return char_key(static_cast<char32_t>('0' + (final - 'p')));
  static constexpr std::string_view kSigns = "*+,-./";  // j k l m n o
  if (final >= 'j' && final <= 'o') return char_key(static_cast<char32_t>(kSigns[static_cast<std::size_t>(final - 'j')]));
  return std::nullopt;
}

std::uint16_t position_of(unsigned one_based) {
  // Keeps a 0 from wrapping around to the far edge when 1 is subtracted.
  if (one_based == 0) return 0;
  return static_cast<std::uint16_t>(std::min(one_based - 1, 65535U));
}

// An SGR mouse report "< b ; x ; y" ending in M (press) or m (release).
std::optional<MouseEvent> sgr_mouse(std::string_view params, char final) {
  // The caller has checked that the text starts with "<", which is cut off here because numbers_of
  // would refuse it.
  auto nums = numbers_of(params.substr(1));
  if (!nums || nums->size() != 3) return std::nullopt;
  // A bit set: the low two bits pick the button or wheel direction, 4, 8 and 16 are modifiers, 32
  // marks motion and 64 the wheel. For example 84 is 64 + 16 + 4, the wheel turned up with Control
  // and Shift held.
  const unsigned b = (*nums)[0];
  MouseEvent event;
  event.col = position_of((*nums)[1]);
  event.row = position_of((*nums)[2]);
  if ((b & 4U) != 0) event.mods |= kModShift;
  if ((b & 8U) != 0) event.mods |= kModAlt;
  if ((b & 16U) != 0) event.mods |= kModControl;
  const unsigned low = b & 3U;
  if ((b & 64U) != 0) {
    static constexpr MouseKind kWheel[] = {MouseKind::ScrollUp, MouseKind::ScrollDown, MouseKind::ScrollLeft,
                                           MouseKind::ScrollRight};
    event.kind = kWheel[low];
    // Returns before a button is set, so wheel events keep MouseButton::None.
    return event;
  }
  static constexpr MouseButton kButtons[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                             MouseButton::None};
  event.button = kButtons[low];
  if ((b & 32U) != 0) {
    // Motion with low bits 3 means that no button is held: 35 is a plain move, 32 a drag with the
    // left button.
    event.kind = low == 3 ? MouseKind::Moved : MouseKind::Drag;
  } else {
    event.kind = final == 'M' ? MouseKind::Down : MouseKind::Up;
  }
  return event;
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, std::vector<InputEvent>& out) {
  pending_.append(bytes);
  while (step(out)) {
  }
}

void KeyDecoder::feed(std::span<const std::uint8_t> bytes, std::vector<InputEvent>& out) {
  feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out);
}

// Inside a paste a kept ESC may be the start of the end marker, so it must not be flushed as a
// key.
bool KeyDecoder::escape_pending() const { return !in_paste_ && !pending_.empty() && pending_[0] == kEsc; }

void KeyDecoder::flush(std::vector<InputEvent>& out) {
  if (!escape_pending()) return;
  // Only these two bytes open a sequence, so Alt with either looks like an unfinished one until
  // the wait is over.
  if (pending_.size() == 2 && (pending_[1] == '[' || pending_[1] == 'O')) {
    out.emplace_back(char_key(static_cast<char32_t>(pending_[1]), kModAlt));
    pending_.clear();
    return;
  }
  out.emplace_back(key(KeyCode::Esc));
  pending_.erase(0, 1);
  // With the ESC gone, the remaining bytes no longer form a sequence and come out as typed. Half
  // of a UTF-8 character stays pending even now.
  while (step(out)) {
  }
}

bool KeyDecoder::step(std::vector<InputEvent>& out) {
  if (in_paste_) {
    step_paste(out);
    // A paste step takes all it can at once, so another round helps only after the paste has
    // ended. Returning true over a held tail would loop forever.
    return !in_paste_ && !pending_.empty();
  }
  if (pending_.empty()) return false;
  if (pending_[0] == kEsc) return step_escape(out);
  std::size_t used = 0;
  if (!step_plain(0, 0, used, out)) return false;
  pending_.erase(0, used);
  return true;
}

// Decodes one key at offset `at` and reports its length in `used` without erasing anything, so
// that step_escape can remove the ESC in front together with the key.
bool KeyDecoder::step_plain(std::size_t at, std::uint8_t mods, std::size_t& used,
                            std::vector<InputEvent>& out) {
  const auto b = static_cast<unsigned char>(pending_[at]);
  used = 1;
  if (b < 0x20 || b == 0x7F) {
    switch (b) {
      case 0x00: out.emplace_back(char_key(U'\0', mods)); return true;
      case 0x08: out.emplace_back(key(KeyCode::Backspace, mods | kModControl)); return true;
      case 0x09: out.emplace_back(key(KeyCode::Tab, mods)); return true;
      case 0x0D: out.emplace_back(key(KeyCode::Enter, mods)); return true;
      case 0x1B: out.emplace_back(key(KeyCode::Esc, mods)); return true;
      case 0x7F: out.emplace_back(key(KeyCode::Backspace, mods)); return true;
      default: break;
    }
    if (b <= 0x1A) {
      // Maps 0x01 to a and 0x1A to z. Line feed, 0x0A, becomes Ctrl-J and so stays distinct from
      // Enter.
      out.emplace_back(char_key(static_cast<char32_t>('a' + b - 1), mods | kModControl));
    } else {
      out.emplace_back(char_key(static_cast<char32_t>(b), mods));  // 0x1C-0x1F as typed
    }
    return true;
  }
  // A fresh decoder is enough, since an unfinished character stays in `pending_` and is read again
  // from its first byte.
  Utf8Decoder decoder;
  for (std::size_t i = at; i < pending_.size(); ++i) {
    char32_t ch = 0;
    switch (decoder.push(static_cast<std::uint8_t>(pending_[i]), ch)) {
      case Utf8Decoder::Result::Pending: continue;
      case Utf8Decoder::Result::Char:
        used = i - at + 1;
        out.emplace_back(char_key(ch, mods));
        return true;
      case Utf8Decoder::Result::Invalid:
        used = i - at + 1;
        out.emplace_back(char_key(U'\uFFFD', mods));
        return true;
      case Utf8Decoder::Result::Break:
        // The byte that broke the character is not counted, so it is decoded next as a key of its
        // own.
        used = i - at;
        out.emplace_back(char_key(U'\uFFFD', mods));
        return true;
    }
  }
  return false;
}

bool KeyDecoder::step_escape(std::vector<InputEvent>& out) {
  if (pending_.size() < 2) return false;
  const char second = pending_[1];
  // Only the first ESC is used up; the second may open a sequence, so "ESC ESC [ A" gives Esc and
  // then Up.
  if (second == kEsc) {
    out.emplace_back(key(KeyCode::Esc));
    pending_.erase(0, 1);
    return true;
  }
  if (second == 'O') {
    // SS3: optional modifier digits, then the final byte.
    std::size_t i = 2;
    while (i < pending_.size() && pending_[i] >= '0' && pending_[i] <= '9' && i < 6) ++i;
    if (i >= pending_.size()) return false;
    const char final = pending_[i];
    unsigned m = 1;
    // At most four digits were accepted, so the number cannot overflow. "ESC O 2 Q" gives m = 2,
    // which is F2 with Shift.
    if (i > 2) std::from_chars(pending_.data() + 2, pending_.data() + i, m);
    if (auto k = letter_key(final, mods_of(m))) {
      out.emplace_back(*k);
    } else if (auto pad = keypad_key(final)) {
      out.emplace_back(*pad);
    }
    // The sequence is removed even when its final byte names no key, so its bytes never show up as
    // typed text.
    pending_.erase(0, i + 1);
    return true;
  }
  if (second != '[') {
    std::size_t used = 0;
    if (!step_plain(1, kModAlt, used, out)) return false;
    pending_.erase(0, 1 + used);
    return true;
  }
  // CSI: parameter bytes, intermediate bytes, one final byte.
  std::size_t i = 2;
  while (i < pending_.size() && pending_[i] >= 0x30 && pending_[i] <= 0x3F) ++i;
  const std::size_t params_end = i;
  while (i < pending_.size() && pending_[i] >= 0x20 && pending_[i] <= 0x2F) ++i;
  if (i >= pending_.size()) {
    // Everything pending belongs to this sequence here, so the limit also bounds how much an
    // unterminated one can hold back.
    if (i < kMaxSequence) return false;
    pending_.erase(0, i);  // an endless sequence: dropped
    return true;
  }
  const char final = pending_[i];
  if (final < 0x40 || final > 0x7E) {
    // Stops short of the offending byte: in "ESC [ 1 ESC [ A" the first three bytes go and the
    // rest decodes as Up.
    pending_.erase(0, i);  // malformed: drop it, the byte is read again
    return true;
  }
  // Has to be a copy, because the erase below removes these bytes from the buffer.
  const std::string params = pending_.substr(2, params_end - 2);
  const bool plain = params_end == i;  // no intermediate bytes
  pending_.erase(0, i + 1);
  if (!plain) return true;
  if (!params.empty() && params[0] == '<') {
    if (final == 'M' || final == 'm') {
      if (auto mouse = sgr_mouse(params, final)) out.emplace_back(*mouse);
    }
    return true;
  }
  auto nums = numbers_of(params);
  // Private parameters such as "?1;2" are not plain numbers, so those sequences end here without
  // an event.
  if (!nums) return true;
  const unsigned m = nums->size() >= 2 ? (*nums)[1] : 1;
  if (final == '~') {
    if (nums->empty()) return true;
    if ((*nums)[0] == 200) {
      // Emits nothing yet; the next step() treats whatever follows in the buffer as pasted text.
      in_paste_ = true;
      paste_begun_ = false;
      return true;
    }
    if (auto k = tilde_key((*nums)[0], mods_of(m))) out.emplace_back(*k);
    return true;
  }
  if (final == 'Z') {
    out.emplace_back(key(KeyCode::BackTab));
    return true;
  }
  if ((final == 'I' || final == 'O') && nums->empty()) {
    out.emplace_back(FocusEvent{final == 'I'});
    return true;
  }
  if (auto k = letter_key(final, mods_of(m))) out.emplace_back(*k);
  return true;
}

void KeyDecoder::step_paste(std::vector<InputEvent>& out) {
  // Searches the held tail together with the new bytes, so an end marker split between reads is
  // found.
  const std::size_t end = pending_.find(kPasteEnd);
  if (end != std::string::npos) {
    // The text may be empty when earlier events carried it all; the event is still needed to
    // report the end.
    out.emplace_back(PasteEvent{pending_.substr(0, end), !paste_begun_, true});
    pending_.erase(0, end + kPasteEnd.size());
    in_paste_ = false;
    paste_begun_ = false;
    return;
  }
  // Keep a tail that may be the start of the end marker.
  std::size_t keep = std::min(pending_.size(), kPasteEnd.size() - 1);
  while (keep > 0 && !kPasteEnd.starts_with(std::string_view(pending_).substr(pending_.size() - keep))) --keep;
  // For "abc" followed by "ESC [ 2 0", keep is 4 and give is 3, so "abc" goes out and the possible
  // marker waits.
  const std::size_t give = pending_.size() - keep;
  // Skips an empty event and leaves `paste_begun_` unset, so the first event with text still
  // carries `begins`.
  if (give == 0) return;
  out.emplace_back(PasteEvent{pending_.substr(0, give), !paste_begun_, false});
  paste_begun_ = true;
  pending_.erase(0, give);
}

}  // namespace kyt::term
