#pragma once
// Reading records in tests: the error text a read gives ("ok" when it
// succeeds), and the sample enumeration the JSON kit's tests share.
#include <cstdint>
#include <string>
#include <string_view>

#include "kyt-json/json_codec.h"
#include "kyt-json/json_reader.h"
#include "kyt-json/json_record.h"

namespace kyt::json {

// A text and the error its read gives.
struct ErrorCase {
  std::string text;
  std::string error;
};

// The error of reading a T from the JSON text `text` with the record kit.
template <class T>
std::string text_error(std::string_view text) {
  auto r = from_str<T>(text);
  return r ? "ok" : r.error().to_string();
}

// The error of reading a T from the value parsed from `text`.
template <class T>
std::string value_error(std::string_view text) {
  auto v = parse(text);
  if (!v) return "bad test JSON: " + v.error().to_string();
  auto r = from_value<T>(*v);
  return r ? "ok" : r.error().to_string();
}

// The error of T::deserialize on `text`.
template <class T>
std::string deserialize_error(std::string_view text) {
  auto r = T::deserialize(text);
  return r ? "ok" : r.error().to_string();
}

enum class AttachIntent { Viewer, Control, Take };
inline auto json_schema(For<AttachIntent>) {
  return enumeration<AttachIntent>(
      {{AttachIntent::Viewer, "viewer"}, {AttachIntent::Control, "control"}, {AttachIntent::Take, "take"}});
}

}  // namespace kyt::json
