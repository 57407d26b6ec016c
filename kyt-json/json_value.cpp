/*
 * Keeps a tagged union by hand: the kind tag says which union member is alive, and strings, arrays
 * and objects are built with placement new and ended by explicit destructor calls. Construction
 * and assignment go through shared helpers that end the live member or fill raw storage from
 * another value, so tag and member change together. Object lookups and edits scan a vector of
 * members, and a null becomes a container on its first edit.
 */
#include "kyt-json/json_value.h"

#include <fmt/format.h>

#include <new>
#include <utility>

namespace kyt::json {

std::string Error::to_string() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

Value::Value(Array a) : kind_(Kind::Array) { new (&a_) Array(std::move(a)); }
Value::Value(Object o) : kind_(Kind::Object) { new (&o_) Object(std::move(o)); }

Value Value::array() { return Value(Array{}); }
Value Value::object() { return Value(Object{}); }

// Setting the tag to null keeps a second call from ending the same member twice. Span and
// incomplete flag are left alone; move_from overwrites them.
void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::String: s_.~basic_string(); break;
    case Kind::Array: a_.~Array(); break;
    case Kind::Object: o_.~Object(); break;
    default: break;
  }
  kind_ = Kind::Null;
}

void Value::copy_scalar(const Value& other) noexcept {
  switch (other.kind_) {
    case Kind::Bool: b_ = other.b_; break;
    case Kind::Unsigned: u_ = other.u_; break;
    case Kind::Signed: i_ = other.i_; break;
    case Kind::Float: f_ = other.f_; break;
    // Null and invalid values carry no payload, so the union just gets a defined zero.
    default: u_ = 0; break;
  }
}

// Needs storage without a live string or container, because placement new ends nothing first.
void Value::copy_from(const Value& other) {
  switch (other.kind_) {
    case Kind::String: new (&s_) std::string(other.s_); break;
    case Kind::Array: new (&a_) Array(other.a_); break;
    case Kind::Object: new (&o_) Object(other.o_); break;
    default: copy_scalar(other); break;
  }
  kind_ = other.kind_;
  incomplete_ = other.incomplete_;
  begin_ = other.begin_;
  end_ = other.end_;
}

// The source keeps its tag, so its own destructor still ends the moved-from string or container.
void Value::move_from(Value&& other) noexcept {
  switch (other.kind_) {
    case Kind::String: new (&s_) std::string(std::move(other.s_)); break;
    case Kind::Array: new (&a_) Array(std::move(other.a_)); break;
    case Kind::Object: new (&o_) Object(std::move(other.o_)); break;
    default: copy_scalar(other); break;
  }
  kind_ = other.kind_;
  incomplete_ = other.incomplete_;
  begin_ = other.begin_;
  end_ = other.end_;
}

Value::Value(const Value& other) { copy_from(other); }
Value::Value(Value&& other) noexcept { move_from(std::move(other)); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy, which may throw, is made before anything is destroyed: a failed allocation leaves
    // this value unchanged, and `other` may be a child of it.
    Value tmp(other);
    destroy();
    move_from(std::move(tmp));
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value (v = std::move(v.as_array()[0])).
    Value tmp(std::move(other));
    destroy();
    move_from(std::move(tmp));
  }
  return *this;
}

Value::~Value() { destroy(); }

double Value::number_as_double() const {
  switch (kind_) {
    case Kind::Unsigned: return static_cast<double>(u_);
    case Kind::Signed: return static_cast<double>(i_);
    case Kind::Float: return f_;
    default: return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (const Member& m : o_)
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// Requires a null or an object, since the append works on the object member directly.
void Value::set(std::string_view key, Value v) {
  if (kind_ == Kind::Null) *this = object();
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return;
  }
  o_.push_back(Member{std::string(key), std::move(v)});
}

// The reference points into the member vector, so a later append can invalidate it.
Value& Value::operator[](std::string_view key) {
  if (kind_ == Kind::Null) *this = object();
  if (Value* existing = find(key)) return *existing;
  o_.push_back(Member{std::string(key), Value()});
  return o_.back().value;
}

void Value::push_back(Value v) {
  if (kind_ == Kind::Null) *this = array();
  a_.push_back(std::move(v));
}

std::size_t Value::size() const {
  if (kind_ == Kind::Array) return a_.size();
  if (kind_ == Kind::Object) return o_.size();
  return 0;
}

// Spans and the incomplete flag do not count. Unsigned 1 and float 1.0 differ by kind, and a NaN
// is unequal to itself.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null:
    case Value::Kind::Invalid: return true;
    case Value::Kind::Bool: return a.b_ == b.b_;
    case Value::Kind::Unsigned: return a.u_ == b.u_;
    case Value::Kind::Signed: return a.i_ == b.i_;
    case Value::Kind::Float: return a.f_ == b.f_;
    case Value::Kind::String: return a.s_ == b.s_;
    case Value::Kind::Array: return a.a_ == b.a_;
    case Value::Kind::Object: return a.o_ == b.o_;
  }
  return false;
}

}  // namespace kyt::json
