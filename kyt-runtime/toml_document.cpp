/*
 * Parses TOML text into a toml++ table or into the program's own TomlValue, and turns failures
 * into errors with a position that can be shown. A scan for hazards runs first, so text with too
 * deep nesting or a malformed table header is reported here and does not reach toml::parse. Every
 * position goes through make_position, which counts columns in characters and copies the source
 * line, so an error does not depend on the text staying alive. toml_value_of then converts a
 * parsed tree by recursion, with dates and times carried as text.
 */
#include "kyt-runtime/toml_document.h"

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-runtime/toml_duplicate_key.h"
#include "kyt-runtime/toml_nesting.h"

namespace kyt::runtime {
namespace {

// Byte range of line `line` (from 1) of `text`, without its line break.
std::string_view source_line(std::string_view text, std::size_t line) {
  // A line number past the last line gives an empty view, so the caller needs no range check.
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view out = text.substr(start, end - start);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  if (line == 1 && out.starts_with("\xEF\xBB\xBF")) out.remove_prefix(3);
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte except UTF-8 continuation bytes (binary 10xxxxxx): "é" is C3 A9, where C3
  // counts and A9 does not, giving 1.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TomlPosition make_position(std::string_view text, std::size_t line, std::size_t column,
                           std::size_t end_line, std::size_t end_column) {
  // Lines and columns start at 1; a zero means the position is unknown and is moved to the start.
  if (line == 0) line = 1;
  if (column == 0) column = 1;
  TomlPosition p;
  p.line = line;
  p.column = column;
  p.line_text = std::string(source_line(text, line));
  const std::size_t line_chars = char_count(p.line_text);
  if (end_line == line || end_line == 0) {
    // The end column is exclusive: 5 to 9 is a width of 4. An empty or reversed range gives 1,
    // which also keeps the unsigned subtraction from wrapping.
    p.width = end_column > column ? end_column - column : 1;
  } else {
    // A range over several lines is marked only to the end of its first line: from column 3 of a
    // line of 10 characters the width is 8.
    p.width = line_chars >= column ? line_chars - column + 1 : 1;
  }
  return p;
}

// The character at the start of `rest` as an error shows it: quoted when it
// is printable, else as its code point (a byte that is no UTF-8 as such).
std::string shown_character(std::string_view rest) {
  // `rest` must not be empty, since its first byte is read when decoding fails.
  const proto::Utf8Step step = proto::utf8_decode_step(rest);
  if (!step.valid) return fmt::format("the byte 0x{:02X}", static_cast<unsigned char>(rest.front()));
  const char32_t c = step.cp;
  // Characters that would be blank, zero-width or change the text direction are given as code
  // points, because between quotes the reader could not see them. A plain space thus appears as
  // U+0020.
  const bool invisible = c < 0x20 || (c >= 0x7F && c < 0xA0) || proto::is_unicode_white_space(c) ||
                         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
                         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
  if (invisible)
    return fmt::format("U+{:04X}", static_cast<std::uint32_t>(step.cp));
  std::string out = "'";
  proto::append_utf8(out, step.cp);
  return out + "'";
}

std::string date_text(const toml::date& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string time_text(const toml::time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    // Nine digits keep the leading zeros: 1000000 ns becomes "001000000" and then ".001". The loop
    // ends because a nonzero value has at least one digit other than 0.
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

}  // namespace

std::expected<toml::table, TomlError> parse_toml_document(std::string_view text) {
  if (const auto hazard = find_toml_hazard(text)) {
    const std::string_view before = text.substr(0, hazard->offset);
    const std::size_t line_start = before.rfind('\n') + 1;  // npos + 1 == 0
    std::size_t line = 1;
    for (char c : before) line += c == '\n';
    std::size_t column = 1 + char_count(before.substr(line_start));
    if (line == 1 && before.starts_with("\xEF\xBB\xBF")) --column;
    TomlError err;
    if (hazard->kind == TomlHazard::Kind::TooDeep) {
      err.message = fmt::format("tables and arrays nested deeper than {} levels", kMaxTomlNesting);
    } else {
      err.message = fmt::format("expected a bare key or a quoted key in the table header, saw {}",
                                shown_character(text.substr(hazard->offset)));
    }
    err.position = make_position(text, line, column, line, column + 1);
    return std::unexpected(std::move(err));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const toml::source_region& r = e.source();
    TomlError err;
    const std::string_view description = e.description();
    // This depends on the wording of the toml++ message. If the wording does not match, or the
    // duplicate cannot be located, the library's own description and position are used below.
    if (description.find("cannot redefine existing") != std::string_view::npos) {
      if (auto dup = find_duplicate_key(text, r.begin.line, r.begin.column)) {
        err.message = dup->message();
        err.position = make_position(text, dup->line, dup->column, dup->line,
                                     dup->column + dup->width);
        return std::unexpected(std::move(err));
      }
    }
    err.message = std::string(description);
    err.position = make_position(text, r.begin.line, r.begin.column, r.end.line, r.end.column);
    return std::unexpected(std::move(err));
  }
}

TomlPosition toml_position(std::string_view text, const toml::source_region& region) {
  return make_position(text, region.begin.line, region.begin.column, region.end.line,
                       region.end.column);
}

std::string toml_datetime_text(const toml::node& node) {
  if (const auto* d = node.as_date()) return date_text(d->get());
  if (const auto* t = node.as_time()) return time_text(t->get());
  const auto* dt = node.as_date_time();
  // A node that is no date or time gives an empty text.
  if (dt == nullptr) return {};
  const toml::date_time& v = dt->get();
  std::string out = date_text(v.date) + "T" + time_text(v.time);
  if (v.offset) {
    const int minutes = v.offset->minutes;
    if (minutes == 0) {
      out += "Z";
    } else {
      // The sign is taken off first because / and % would both keep it: -90 minutes becomes 90 and
      // then "-01:30". A date-time without an offset gets no suffix at all.
      const int a = minutes < 0 ? -minutes : minutes;
      out += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', a / 60, a % 60);
    }
  }
  return out;
}

TomlValue toml_value_of(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return TomlValue(std::string(node.as_string()->get()));
    case toml::node_type::integer: return TomlValue(node.as_integer()->get());
    case toml::node_type::floating_point: return TomlValue(node.as_floating_point()->get());
    case toml::node_type::boolean: return TomlValue(node.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    // TomlValue keeps the three date and time kinds as one type that holds their text, so the text
    // form is what later comparisons see.
    case toml::node_type::date_time: return TomlValue(TomlDatetime{toml_datetime_text(node)});
    case toml::node_type::array: {
      TomlValue::Array out;
      for (const toml::node& e : *node.as_array()) out.push_back(toml_value_of(e));
      return TomlValue(std::move(out));
    }
    case toml::node_type::table: {
      TomlValue::Table out;
      // Keys and strings are copied, so the result stays valid after the toml++ tree is destroyed,
      // as happens when parse_toml_value returns.
      for (const auto& [k, v] : *node.as_table()) out.emplace(std::string(k.str()), toml_value_of(v));
      return TomlValue(std::move(out));
    }
    case toml::node_type::none: break;
  }
  return TomlValue();
}

std::expected<TomlValue, TomlError> parse_toml_value(std::string_view text) {
  auto doc = parse_toml_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return toml_value_of(*doc);
}

}  // namespace kyt::runtime

