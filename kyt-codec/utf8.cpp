/*
 * Decodes, checks, repairs, trims and writes UTF-8. utf8_decode_step holds the rules for
 * well-formed sequences, and the validation, lossy and Unicode trimming functions are built on it,
 * so they agree on where a character ends and how long an invalid piece is. The trimming functions
 * return views into the caller's text, which must outlive them.
 */
#include "kyt-codec/utf8.h"

#include <cstdint>

namespace kyt::proto {

namespace {

bool is_cont(unsigned char b) { return (b & 0xc0) == 0x80; }

}  // namespace

// An invalid start takes the longest prefix that could still have begun a
// valid sequence.
Utf8Step utf8_decode_step(std::string_view s) {
  // Reads the first byte without a check, so s must not be empty; the callers here test for that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {1, true, b0};
  // The number of continuation bytes still to come.
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2, cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;        // no overlongs
    if (b0 == 0xed) hi = 0x9f;        // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;        // no overlongs
    if (b0 == 0xf4) hi = 0x8f;        // nothing above U+10FFFF
  } else {
    // A continuation byte, 0xC0, 0xC1 or a byte above 0xF4 cannot start a character, so it is an
    // invalid unit of its own.
    return {1, false, 0};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return {i, false, 0};
    const auto b = static_cast<unsigned char>(s[i]);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : is_cont(b);
    // The bytes before i were acceptable and form one invalid unit; byte i is left out because it
    // may start a new character. In F0 9F 98 followed by x the length is 3 and x is kept.
    if (!ok) return {i, false, 0};
    // Each continuation byte adds six bits: E6 97 A5 goes from 6 to 0x197 to 0x65E5.
    cp = cp << 6 | (b & 0x3f);
  }
  return {need + 1, true, cp};
}

bool utf8_valid(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

std::size_t utf8_valid_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // A shortcut for ASCII; utf8_decode_step would give the same length of 1.
    if (b < 0x80) {
      ++i;
      continue;
    }
    Utf8Step st = utf8_decode_step(bytes.substr(i));
    if (!st.valid) break;
    i += st.len;
  }
  return i;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Each round copies the well-formed stretch and then replaces one invalid unit. That unit is
    // at least one byte long, so the loop moves forward.
    std::size_t good = utf8_valid_prefix(bytes.substr(i));
    out.append(bytes.substr(i, good));
    i += good;
    if (i == bytes.size()) break;
    i += utf8_decode_step(bytes.substr(i)).len;
    out.append("\xef\xbf\xbd");
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000a: case 0x000b: case 0x000c: case 0x000d:
    case 0x0020: case 0x0085: case 0x00a0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim_white_space_start(std::string_view text) {
  while (!text.empty()) {
    Utf8Step st = utf8_decode_step(text);
    if (!st.valid || !is_unicode_white_space(st.cp)) break;
    text.remove_prefix(st.len);
  }
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  while (!text.empty()) {
    // Step back to the first byte of the last character (at most 3
    // continuation bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_cont(static_cast<unsigned char>(text[start]))) --start;
    Utf8Step st = utf8_decode_step(text.substr(start));
    // When the text ends in a stray continuation byte, the step back may land on an earlier
    // complete character. In "a\x85" decoding starts at a and has length 1, which does not reach
    // the end, so trimming stops.
    if (!st.valid || start + st.len != text.size() || !is_unicode_white_space(st.cp)) break;
    text.remove_suffix(st.len);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

std::string_view trim_ascii_white_space(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kBlank);
  // Nothing but blanks, or an empty text. Returning here keeps npos out of the arithmetic below.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Picks the shortest form by range and does not check c, so the caller must pass a scalar value.
// U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace kyt::proto
