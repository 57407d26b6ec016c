/*
 * Validates endpoint ids and words the errors for refused ones. validate_endpoint_id checks for
 * empty, then too long, then disallowed characters, and returns the first failure. Lengths and
 * positions count characters, not bytes, and the helpers that count and decode expect well-formed
 * UTF-8, so other input is repaired first.
 */
#include "kyt-proto/endpoint_id.h"

#include <fmt/format.h>

#include "kyt-codec/debug_escape.h"
#include "kyt-codec/utf8.h"

namespace kyt::proto {
namespace {

// Number of characters of well-formed UTF-8 (bytes that start a character).
std::uint64_t count_chars(std::string_view text) {
  std::uint64_t n = 0;
  // Continuation bytes look like 10xxxxxx and are not counted: E3 81 82 adds one, for E3.
  for (char b : text) n += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
  return n;
}

// Decodes the character of well-formed UTF-8 that starts at `i`; moves `i`
// past it.
char32_t next_char(std::string_view text, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(text[i]);
  // The first byte gives the length. For E3 81 82 that is 3; E3 contributes 3, then (3 << 6) | 1
  // is 0xC1 and (0xC1 << 6) | 2 is U+3042.
  std::size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // The size check keeps the loop from reading past the end of the text.
  for (std::size_t k = 1; k < n && i + k < text.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += n;
  return c;
}

bool allowed(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') ||
         c == U'-' || c == U'_' || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF);
}

}  // namespace

EndpointIdError EndpointIdError::empty() { return {}; }

EndpointIdError EndpointIdError::too_long(std::uint64_t len) {
  EndpointIdError e;
  e.kind = Kind::TooLong;
  e.len = len;
  e.max = kMaxEndpointIdChars;
  return e;
}

EndpointIdError EndpointIdError::bad_char(char32_t ch, std::uint64_t pos) {
  EndpointIdError e;
  e.kind = Kind::BadChar;
  e.ch = ch;
  e.pos = pos;
  return e;
}

std::string EndpointIdError::message() const {
  switch (kind) {
    case Kind::Empty:
      return "endpoint id must not be empty";
    case Kind::TooLong:
      return fmt::format("endpoint id too long ({} chars; max {})", len, max);
    case Kind::BadChar:
      break;
  }
  return fmt::format(
      "endpoint id has a disallowed character {} at position {} (allowed: A-Z a-z 0-9 - _ and "
      "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)",
      debug_char(ch), pos);
}

std::string EndpointIdError::debug() const {
  switch (kind) {
    case Kind::Empty:
      return "Empty";
    case Kind::TooLong:
      // Doubled braces are how fmt writes a literal brace.
      return fmt::format("TooLong {{ len: {}, max: {} }}", len, max);
    case Kind::BadChar:
      break;
  }
  return fmt::format("BadChar {{ ch: {}, pos: {} }}", debug_char(ch), pos);
}

std::expected<void, EndpointIdError> validate_endpoint_id(std::string_view id) {
  if (id.empty()) return std::unexpected(EndpointIdError::empty());
  // Declared outside the block because id may become a view into it and is used until the end.
  std::string repaired;
  if (!utf8_valid(id)) {
    repaired = utf8_lossy(id);
    id = repaired;
  }
  std::uint64_t count = count_chars(id);
  // Comes before the character check, so an overlong id with a bad character reports its length.
  if (count > kMaxEndpointIdChars) return std::unexpected(EndpointIdError::too_long(count));
  std::size_t i = 0;
  // pos counts characters while i counts bytes: a ':' after one kana is at position 1, though at
  // byte 3.
  for (std::uint64_t pos = 0; i < id.size(); ++pos) {
    char32_t c = next_char(id, i);
    if (!allowed(c)) return std::unexpected(EndpointIdError::bad_char(c, pos));
  }
  return {};
}

}  // namespace kyt::proto
