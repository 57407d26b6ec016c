/*
 * Holds the part of the codecs that does not depend on the target type. Each decoder checks the
 * kind and range of a parsed value, then fills its output, or records an error in the Decoder and
 * returns false. The container codecs call sequence_of or map_of first, decode the elements, and
 * finish with the matching end check.
 */
#include "kyt-json/json_codec.h"


namespace kyt::json::detail {

bool decode_unsigned(const Value& v, Decoder& d, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  switch (v.kind()) {
    case Value::Kind::Unsigned:
      // For a u8 the limit is 255, so 300 is a value error, while a string is a type error.
      if (v.as_u64() > max) return d.fail_value(v, expected);
      out = v.as_u64();
      return true;
    case Value::Kind::Signed: return d.fail_value(v, expected);
    default: return d.fail_type(v, expected);
  }
}

bool decode_signed(const Value& v, Decoder& d, std::int64_t min, std::int64_t max, std::string_view expected,
                   std::int64_t& out) {
  switch (v.kind()) {
    case Value::Kind::Unsigned:
      // Compared as unsigned before the cast, so a number above the signed range cannot wrap to a
      // negative one. This needs a max that is not negative.
      if (v.as_u64() > static_cast<std::uint64_t>(max)) return d.fail_value(v, expected);
      out = static_cast<std::int64_t>(v.as_u64());
      return true;
    case Value::Kind::Signed:
      // Only the lower bound is tested here, which relies on numbers above max arriving as
      // Unsigned. For an i8, -129 fails against -128.
      if (v.as_i64() < min) return d.fail_value(v, expected);
      out = v.as_i64();
      return true;
    default: return d.fail_type(v, expected);
  }
}

bool decode_bool(const Value& v, Decoder& d, bool& out) {
  if (!v.is_bool()) return d.fail_type(v, "a boolean");
  out = v.as_bool();
  return true;
}

bool decode_string(const Value& v, Decoder& d, std::string& out) {
  if (!v.is_string()) return d.fail_type(v, "a string");
  if (d.owns_tree())
    out = std::move(const_cast<Value&>(v).as_string());  // see decode_any
  else
    out = v.as_string();
  return true;
}

bool decode_any(const Value& v, Decoder& d, Value& out) {
  // Must come before the move below, which takes the content out of v.
  if (d.broken(v)) return d.fail_syntax();
  // A tree owned by this decode gives each of its values to one field only,
  // so it may be taken apart.
  if (d.owns_tree())
    out = std::move(const_cast<Value&>(v));
  else
    out = v;
  // A tree read from text keeps repeated keys; a JSON value holds each once.
  if (d.from_text()) merge_duplicates(out);
  return true;
}

const Array* sequence_of(const Value& v, Decoder& d, std::string_view expected) {
  if (!v.is_array()) {
    d.fail_type(v, expected);
    return nullptr;
  }
  return &v.as_array();
}

const Object* map_of(const Value& v, Decoder& d) {
  if (!v.is_object()) {
    d.fail_type(v, "a map");
    return nullptr;
  }
  return &v.as_object();
}

bool sequence_end(const Value& v, Decoder& d) {
  // A text with a syntax error is still decoded as far as its tree goes, so an error in an earlier
  // element is reported first and the break in the array only here.
  if (d.text_mode() && v.incomplete()) return d.fail_syntax();
  return true;
}

bool map_end(const Value& v, Decoder& d) {
  if (d.text_mode() && v.incomplete()) return d.fail_syntax();
  return true;
}

bool fixed_too_short(const Value& v, Decoder& d, std::size_t got, std::size_t want) {
  // An array cut off by a syntax error may look too short, so the syntax error takes precedence
  // over the length.
  if (d.text_mode() && v.incomplete()) return d.fail_syntax();
  d.fail_unplaced("invalid length " + std::to_string(got) + ", expected an array of length " + std::to_string(want),
                  v.end() > 0 ? v.end() - 1 : 0);
  d.place_in_array();
  return false;
}

// Needs an array with more than want elements, since the text case reads a[want], the first
// surplus one. For [1,2,3] and a length of 2 the error points at the 3. The other modes have no
// text position and name the length instead.
bool fixed_too_long(const Value& v, Decoder& d, std::size_t want) {
  const Array& a = v.as_array();
  switch (d.mode()) {
    case Mode::Text: return d.fail_peek("trailing characters", a[want].begin());
    case Mode::Value:
      return d.fail_unplaced("invalid length " + std::to_string(a.size()) + ", expected fewer elements in array", 0);
    case Mode::Buffered:
      return d.fail_unplaced("invalid length " + std::to_string(a.size()) + ", expected " + std::to_string(want) +
                                 (want == 1 ? " element in sequence" : " elements in sequence"),
                             0);
  }
  return false;
}

}  // namespace kyt::json::detail
