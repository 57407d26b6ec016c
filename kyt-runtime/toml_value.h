#pragma once
// The plain TOML value tree: the form a manifest takes when a profile's
// overrides are laid over it. Tables keep their keys in ascending byte order.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt-runtime/toml_errors.h"

namespace kyt::runtime {

// A TOML date, time or date-time, held as its text in TOML form
// ("1979-05-27T07:32:00Z").
struct TomlDatetime {
  std::string text;
  bool operator==(const TomlDatetime&) const = default;
};

class TomlValue {
 public:
  using Array = std::vector<TomlValue>;
  using Table = std::map<std::string, TomlValue, std::less<>>;
  using Variant = std::variant<std::string, std::int64_t, double, bool, TomlDatetime, Array, Table>;

  TomlValue() : v_(Table{}) {}
  TomlValue(std::string s) : v_(std::move(s)) {}
  TomlValue(const char* s) : v_(std::string(s)) {}
  TomlValue(std::int64_t i) : v_(i) {}
  TomlValue(int i) : v_(std::int64_t{i}) {}
  TomlValue(double d) : v_(d) {}
  TomlValue(bool b) : v_(b) {}
  TomlValue(TomlDatetime d) : v_(std::move(d)) {}
  TomlValue(Array a) : v_(std::move(a)) {}
  TomlValue(Table t) : v_(std::move(t)) {}

  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_integer() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_float() const { return std::holds_alternative<double>(v_); }
  bool is_boolean() const { return std::holds_alternative<bool>(v_); }
  bool is_datetime() const { return std::holds_alternative<TomlDatetime>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_table() const { return std::holds_alternative<Table>(v_); }

  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::int64_t as_integer() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  bool as_boolean() const { return std::get<bool>(v_); }
  const TomlDatetime& as_datetime() const { return std::get<TomlDatetime>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Table& as_table() const { return std::get<Table>(v_); }
  Table& as_table() { return std::get<Table>(v_); }

  const Variant& variant() const { return v_; }
  bool operator==(const TomlValue& other) const { return v_ == other.v_; }

 private:
  Variant v_;
};

// Parses TOML text into a value tree (its root table); a syntax fault gives
// the positioned error of the document reader.
std::expected<TomlValue, TomlError> parse_toml_value(std::string_view text);

}  // namespace kyt::runtime
