#pragma once
// The TOML syntax layer of the readers: parses text into a toml++ document
// that keeps the position of every key and value, and reports syntax faults
// as positioned errors.
#include <expected>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "kyt-runtime/toml_errors.h"
#include "kyt-runtime/toml_value.h"

namespace kyt::runtime {

// The parsed document, or the syntax fault at its position. A key defined
// twice is reported as "duplicate key `k` in table `t`" (or "in document
// root") at the second definition; other faults keep the parser's message.
std::expected<toml::table, TomlError> parse_toml_document(std::string_view text);

// The position report for `region` of `text`: its first line and column, that
// source line, and a marker as wide as the region on that line.
TomlPosition toml_position(std::string_view text, const toml::source_region& region);

// The TOML form of a date, time or date-time node ("1979-05-27T07:32:00Z").
std::string toml_datetime_text(const toml::node& node);

// A value-tree copy of a document node; date-times stay date-times.
TomlValue toml_value_of(const toml::node& node);

}  // namespace kyt::runtime
