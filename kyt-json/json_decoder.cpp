#include "kyt-json/json_decoder.h"

#include <algorithm>
#include <utility>

#include "kyt-codec/debug_escape.h"
#include "kyt-json/json_reader.h"
#include "kyt-json/json_writer.h"

namespace kyt::json {

std::string describe_found(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return "integer `" + std::to_string(v.as_u64()) + "`";
    case Value::Kind::Signed: return "integer `" + std::to_string(v.as_i64()) + "`";
    case Value::Kind::Float: return "floating point `" + format_float(v.as_f64()) + "`";
    case Value::Kind::String: return "string " + proto::debug_str(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
    case Value::Kind::Invalid: break;
  }
  return "invalid";
}

bool Decoder::record(std::string message, State state, std::size_t offset) {
  if (state_ != State::None) return false;
  if (mode_ != Mode::Text && state != State::Syntax) state = State::NoPosition;
  state_ = state;
  message_ = std::move(message);
  offset_ = offset;
  return false;
}

bool Decoder::fail_syntax() {
  if (state_ != State::None) return false;
  if (!syntax_) return record("EOF while parsing a value", State::Placed, text_.size());
  state_ = State::Syntax;
  return false;
}

bool Decoder::fail_message(const Value& at, std::string message) {
  if (at.is_invalid()) return fail_syntax();
  // Reading stood before an opening bracket, or after a scalar.
  return record(std::move(message), State::Placed, at.is_container() ? at.begin() : at.end());
}

bool Decoder::fail_type(const Value& found, std::string_view expected) {
  if (found.is_invalid()) return fail_syntax();
  return fail_message(found, "invalid type: " + describe_found(found) + ", expected " + std::string(expected));
}

bool Decoder::fail_value(const Value& found, std::string_view expected) {
  if (found.is_invalid()) return fail_syntax();
  return fail_message(found, "invalid value: " + describe_found(found) + ", expected " + std::string(expected));
}

bool Decoder::fail_after(const Value& v, std::string message) {
  return record(std::move(message), State::Unplaced, v.end());
}

bool Decoder::fail_unplaced(std::string message, std::size_t consumed) {
  return record(std::move(message), State::Unplaced, consumed);
}

bool Decoder::fail_peek(std::string message, std::size_t offset) {
  return record(std::move(message), State::Placed, std::min(offset + 1, text_.size()));
}

void Decoder::place_in_object() {
  if (state_ != State::Unplaced) return;
  std::size_t q = detail::skip_white_space(text_, offset_);
  if (q < text_.size() && text_[q] == '}') ++q;
  offset_ = q;
  state_ = State::Placed;
}

void Decoder::place_in_array() {
  if (state_ != State::Unplaced) return;
  std::size_t q = detail::skip_white_space(text_, offset_);
  if (q < text_.size()) {
    if (text_[q] == ']')
      ++q;
    else if (text_[q] == ',')
      q = detail::skip_white_space(text_, q + 1);
  }
  offset_ = q;
  state_ = State::Placed;
}

void Decoder::unplace_at(std::size_t consumed) {
  if (mode_ != Mode::Text || state_ != State::NoPosition) return;
  state_ = State::Unplaced;
  offset_ = consumed;
}

bool Decoder::finish_text(const Value& root) {
  if (state_ != State::None) return false;
  if (syntax_) return fail_syntax();
  const std::size_t rest = detail::skip_white_space(text_, root.end());
  if (rest < text_.size()) return fail_peek("trailing characters", rest);
  return true;
}

Error Decoder::take_error() {
  Error e;
  switch (state_) {
    case State::Syntax:
      e = *syntax_;
      break;
    case State::Placed:
      e.message = std::move(message_);
      e.position = detail::position_after(text_, offset_);
      break;
    default:
      e.message = std::move(message_);
      break;
  }
  state_ = State::None;
  return e;
}

}  // namespace kyt::json
