#pragma once
// The strict JSON reader (RFC 8259, UTF-8).
//
// - Only space, tab, line feed and carriage return count as white space; a
//   byte-order mark is not white space and fails ("expected value").
// - Arrays and objects nest at most 127 levels; a container at the 128th
//   level fails with "recursion limit exceeded".
// - Numbers: a non-negative integer that fits in 64 bits is Unsigned, a
//   negative one that fits in signed 64 bits is Signed; every other number
//   (fraction, exponent, beyond 64 bits, -0) is Float. A number too large
//   for a double fails with "number out of range".
// - Errors carry " at line L column C" in their text form.
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "kyt-json/json_value.h"

namespace kyt::json {

inline constexpr int kMaxNesting = 127;

// Parses one JSON text; only JSON white space may surround the value (else
// "trailing characters"). A key repeated inside an object keeps the place of
// its first occurrence and takes the later value. Returns the value or the
// syntax error with its position.
std::expected<Value, Error> parse(std::string_view text);

namespace detail {

// The tree of one JSON value read from the start of `text`, nothing after it
// examined. When the text breaks off with a syntax error the tree holds what
// was read before it: every enclosing container is marked incomplete and the
// missing value is a Kind::Invalid hole; `error` holds the syntax error.
struct RawTree {
  Value root;
  std::optional<Error> error;
};
// `merge_duplicates` false keeps a repeated key as a second member.
RawTree parse_tree(std::string_view text, bool merge_duplicates);

// Gives every object inside `v` each key once: a repeated key keeps the place
// of its first occurrence and takes the later value.
void merge_duplicates(Value& v);

// Index of the first byte at or after `i` that is not JSON white space.
std::size_t skip_white_space(std::string_view text, std::size_t i);

// The position reported for an error found after `consumed` bytes of text:
// the line of the last consumed byte and its column (bytes since the last
// line feed).
Position position_after(std::string_view text, std::size_t consumed);

}  // namespace detail
}  // namespace kyt::json
