#pragma once
// The error of the TOML readers and the texts it is made of: what was found,
// what was wanted, and the positioned report ("TOML parse error at line L,
// column C", the source line, a caret marker, the message).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::runtime {

// Where in the text a fault lies. Line and column count from 1; the column
// and the marker width count characters, not bytes.
struct TomlPosition {
  std::size_t line = 1;
  std::size_t column = 1;
  std::string line_text;
  std::size_t width = 1;
  bool operator==(const TomlPosition&) const = default;
};

// One reader or syntax fault: the message, the key path of the failing value
// (outermost key first) and, on the document route, its position.
struct TomlError {
  std::string message;
  std::vector<std::string> key_path;
  std::optional<TomlPosition> position;

  // The positioned report when a position is known; otherwise the message,
  // followed by "in `a.b`" on a line of its own when the key path is not empty.
  std::string to_string() const;
  bool operator==(const TomlError&) const = default;
};

// Found parts of a type fault: what the reader met.
std::string found_string(std::string_view text);  // string "text" (escaped)
std::string found_integer(std::int64_t value);    // integer `5`
std::string found_float(double value);            // floating point `1.5`
std::string found_boolean(bool value);            // boolean `true`
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";
inline constexpr std::string_view kFoundUnitVariant = "unit variant";

// The reader messages.
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(std::string_view found, std::string_view wanted);
std::string invalid_value(std::string_view found, std::string_view wanted);
std::string invalid_length(std::size_t length, std::string_view wanted);
// "unknown variant `w`, expected ..." listing `words` in order: one alone,
// two joined by " or ", more after "one of " separated by ", ".
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);

}  // namespace kyt::runtime
