#pragma once
// The endpoint id rule: the one check every endpoint id, shell alias and
// address part passes before the system uses it (also before it becomes part
// of a path).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kyt::proto {

// Longest endpoint id, counted in characters (Unicode scalar values).
inline constexpr std::uint64_t kMaxEndpointIdChars = 64;

// Why an id failed the rule. Only the fields of `kind` carry meaning.
struct EndpointIdError {
  enum class Kind { Empty, TooLong, BadChar };
  Kind kind = Kind::Empty;
  std::uint64_t len = 0;  // TooLong: characters in the id
  std::uint64_t max = 0;  // TooLong: the limit (always 64)
  char32_t ch = 0;        // BadChar: the first disallowed character
  std::uint64_t pos = 0;  // BadChar: its index in characters, from 0

  static EndpointIdError empty();
  static EndpointIdError too_long(std::uint64_t len);
  static EndpointIdError bad_char(char32_t ch, std::uint64_t pos);

  // The message callers print, e.g. "endpoint id must not be empty".
  std::string message() const;
  // The structural form, e.g. "BadChar { ch: ':', pos: 1 }".
  std::string debug() const;

  bool operator==(const EndpointIdError&) const = default;
};

// Succeeds when `id` is 1 to 64 characters from A-Z a-z 0-9 - _ and the
// Hiragana/Katakana (U+3040-U+30FF) and CJK (U+4E00-U+9FFF) blocks. The
// length is checked before the characters; the first bad character is
// reported. Bytes that are not UTF-8 count as U+FFFD (a bad character).
std::expected<void, EndpointIdError> validate_endpoint_id(std::string_view id);

}  // namespace kyt::proto
