/*
 * Finds control and bidirectional characters in UTF-8 text and removes, escapes or reports them.
 * control_len is the shared test: it handles single-byte controls itself and hands the rest to
 * encoded_control_len. strip and terminal_escaped step over the length it returns, or copy one
 * byte when it returns 0.
 */
#include "kyt-codec/terminal_text.h"

namespace kyt::proto {

namespace {

// Length of the control character starting at text[i], 0 when it is none.
std::size_t control_len(std::string_view text, std::size_t i, bool keep_layout) {
  const auto c = static_cast<unsigned char>(text[i]);
  // With keep_layout, tab and line feed report 0 and so get copied; carriage return counts as a
  // control in both modes.
  if (c < 0x20) return keep_layout && (c == '\t' || c == '\n') ? 0 : 1;
  if (c == 0x7F) return 1;
  return encoded_control_len(text, i);
}

std::string strip(std::string_view text, bool keep_layout) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (auto n = control_len(text, i, keep_layout)) {
      i += n;
      continue;
    }
    // Going byte by byte cannot split a well-formed character, because 0xC2, 0xD8 and 0xE2 are
    // lead bytes and do not occur in the middle of one.
    out += text[i++];
  }
  return out;
}

}  // namespace

// i must be inside text. A sequence cut off by the end of the text counts as no control, so its
// bytes are kept.
std::size_t encoded_control_len(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  // Bidirectional marks, embeddings, overrides and isolates (U+061C,
  // U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) reorder what a
  // terminal shows: a name could read as something it is not.
  if (c == 0xD8 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x9C) return 2;
  if (c == 0xE2 && i + 2 < text.size()) {
    const auto second = static_cast<unsigned char>(text[i + 1]);
    const auto third = static_cast<unsigned char>(text[i + 2]);
    if (second == 0x80 && (third == 0x8E || third == 0x8F)) return 3;
    if (second == 0x80 && third >= 0xAA && third <= 0xAE) return 3;
    if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return 3;
  }
  return 0;
}

std::string terminal_safe(std::string_view text) { return strip(text, true); }

std::string terminal_safe_line(std::string_view text) { return strip(text, false); }

std::string terminal_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(text[i + k])); };
    std::size_t len = control_len(text, i, false);
    if (len == 0) {
      if (text[i] == '\\') out += '\\';
      out += text[i++];
      continue;
    }
    unsigned code = byte(0);
    // Rebuilds the code point from its UTF-8 bits: C2 9B gives 2 << 6 | 0x1B = 0x9B, and E2 80 AE
    // gives 2 << 12 | 0 | 0x2E = 0x202E.
    if (len == 2) code = ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    if (len == 3) code = ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    // Four digits are enough, since the largest code that control_len accepts is U+2069.
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
    i += len;
  }
  return out;
}

// Holds the same set that encoded_control_len matches as UTF-8 bytes, so a change to one needs the
// same change in the other.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Tab and line feed count as controls here, because layout is not kept.
bool has_control_chars(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (control_len(text, i, false)) return true;
  return false;
}

}  // namespace kyt::proto
