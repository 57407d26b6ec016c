/*
 * Turns TOML faults into readable text. An error with a position becomes a report that echoes the
 * source line with carets under the fault; shown_line first shortens a long line and moves the
 * marker to match. An error without one becomes its message and key path. The other functions word
 * the messages, and the found_ ones describe a value in a form that fits the `found` argument of
 * invalid_type and invalid_value.
 */
#include "kyt-runtime/toml_errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "kyt-codec/debug_escape.h"
#include "kyt-json/json_writer.h"

namespace kyt::runtime {
namespace {

// Moves `i` past the UTF-8 sequence that starts there.
void skip_code_point(std::string_view s, std::size_t& i) {
  // The first byte is passed whatever it is, so a stray continuation byte still moves `i` and
  // loops over malformed text end.
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
}

// The part of the source line that a report shows, and where the marker
// goes in it (column from 1, width in characters).
struct ShownLine {
  std::string text;
  // Counted in the shown text, with a leading "..." included, so it can differ from the column in
  // the source.
  std::size_t column = 1;
  std::size_t width = 1;
};

// A line longer than kShownLineChars is cut to that many characters around
// the column, with "..." where text was cut, so a huge line gives a report
// of bounded size.
constexpr std::size_t kShownLineChars = 120;
// ASCII, so its size in bytes is also its width in characters, which `shift` relies on.
constexpr std::string_view kCut = "...";

ShownLine shown_line(const TomlPosition& p) {
  std::vector<std::size_t> starts;  // byte offset of each character
  for (std::size_t i = 0; i < p.line_text.size(); skip_code_point(p.line_text, i)) starts.push_back(i);
  const std::size_t chars = starts.size();
  const std::size_t width = std::max<std::size_t>(p.width, 1);
  if (chars <= kShownLineChars) return ShownLine{p.line_text, p.column, width};
  // Puts the fault near the middle of the window, which starts at 0 for early columns and is
  // pulled back by the next line for late ones. For column 300 of 1000 characters, first is 299 -
  // 60 = 239 and end is 359.
  std::size_t first = p.column - 1 > kShownLineChars / 2 ? p.column - 1 - kShownLineChars / 2 : 0;
  first = std::min(first, chars - kShownLineChars);
  const std::size_t end = first + kShownLineChars;
  const std::size_t from = starts[first];
  const std::size_t to = end < chars ? starts[end] : p.line_text.size();
  ShownLine out;
  if (first > 0) out.text = kCut;
  const std::size_t shift = out.text.size();
  out.text += p.line_text.substr(from, to - from);
  if (end < chars) out.text += kCut;
  // In the same case the marker moves to 300 - 239 + 3 = 64.
  out.column = p.column > first ? p.column - first + shift : 1 + shift;
  // Characters from the fault to the window's end, here 360 - 300 = 60, so the carets stop before
  // the closing "...". A column past the window still gets one caret.
  const std::size_t room = end + 1 > p.column ? end + 1 - p.column : 1;
  out.width = std::min(width, room);
  return out;
}

}  // namespace

std::string TomlError::to_string() const {
  std::string out;
  // A positioned report leaves key_path out, since the echoed line already shows the place.
  if (position) {
    const TomlPosition& p = *position;
    const ShownLine shown = shown_line(p);
    const std::string number = std::to_string(p.line);
    const std::string gutter(number.size(), ' ');
    // The heading gives the source column, while the marker below uses the one in the shown text.
    out += fmt::format("TOML parse error at line {}, column {}\n", p.line, p.column);
    out += gutter + " |\n";
    out += number + " | " + shown.text + "\n";
    out += gutter + " | ";
    // Keep tabs before the marker so the caret lines up under the fault.
    std::size_t i = 0;
    for (std::size_t col = 1; col < shown.column; ++col) {
      if (i < shown.text.size()) {
        out += shown.text[i] == '\t' ? '\t' : ' ';
        skip_code_point(shown.text, i);
      } else {
        // A column beyond the text, such as a fault at the line's end, is reached with plain
        // spaces.
        out += ' ';
      }
    }
    out.append(shown.width, '^');
    out += '\n';
    out += message;
    return out;
  }
  out = message;
  if (!key_path.empty()) {
    std::string joined;
    for (const std::string& k : key_path) {
      if (!joined.empty()) joined += '.';
      joined += k;
    }
    out += fmt::format("\nin `{}`", joined);
  }
  return out;
}

std::string found_string(std::string_view text) { return "string " + proto::debug_str(text); }
std::string found_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string found_float(double value) {
  std::string text;
  // NaN and the infinities are spelled out here, so format_float gets finite numbers only.
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value < 0 ? "-inf" : "inf";
  } else {
    text = json::format_float(value);
  }
  return fmt::format("floating point `{}`", text);
}
std::string found_boolean(bool value) { return fmt::format("boolean `{}`", value); }

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
// With found_integer(3) and "a string" this gives "invalid type: integer `3`, expected a string".
std::string invalid_type(std::string_view found, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", found, wanted);
}
std::string invalid_value(std::string_view found, std::string_view wanted) {
  return fmt::format("invalid value: {}, expected {}", found, wanted);
}
std::string invalid_length(std::size_t length, std::string_view wanted) {
  return fmt::format("invalid length {}, expected {}", length, wanted);
}
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  std::string expected;
  // Two words read "`a` or `b`", three read "one of `a`, `b`, `c`". An empty list leaves nothing
  // after "one of ".
  if (words.size() == 1) {
    expected = fmt::format("`{}`", words[0]);
  } else if (words.size() == 2) {
    expected = fmt::format("`{}` or `{}`", words[0], words[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", words[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", word, expected);
}

}  // namespace kyt::runtime
