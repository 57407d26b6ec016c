#pragma once
// The one JSON value type of the program, and the error type of the JSON
// reader and of the record decoders.
//
// A Value is null, a boolean, a number of one of three kinds (unsigned 64-bit
// integer, negative 64-bit integer, 64-bit float), a text, an array or an
// object. Objects keep their members in order. Values produced by the reader
// also remember where they stood in the text (byte offsets), which the record
// decoders use for the " at line L column C" suffix of their errors.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// Where an error was found: line counted from 1, column counted in bytes
// from 1 (0 when the error stands right after a line feed or at the start).
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A parse or decode error: its message and, when known, its position.
struct Error {
  std::string message;
  std::optional<Position> position;

  // The message, followed by " at line L column C" when a position is known.
  std::string to_string() const;
};
using DecodeError = Error;
using ParseError = Error;

class Value {
 public:
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Unsigned,  // a non-negative integer that fits in 64 bits
    Signed,    // a negative integer that fits in signed 64 bits
    Float,     // any other number
    String,
    Array,
    Object,
    // A hole left by a syntax error; only seen inside the partial trees that
    // the text decoders walk, never in a value handed out.
    Invalid,
  };

  Value() noexcept : kind_(Kind::Null) {}
  Value(std::nullptr_t) noexcept : kind_(Kind::Null) {}
  Value(bool b) noexcept : kind_(Kind::Bool) { b_ = b; }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I n) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        kind_ = Kind::Signed;
        i_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    kind_ = Kind::Unsigned;
    u_ = static_cast<std::uint64_t>(n);
  }
  Value(double f) noexcept : kind_(Kind::Float) { f_ = f; }
  Value(std::string s) : kind_(Kind::String) { new (&s_) std::string(std::move(s)); }
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(Array a);
  Value(Object o);

  // An empty array / object.
  static Value array();
  static Value object();

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Unsigned || kind_ == Kind::Signed || kind_ == Kind::Float; }
  bool is_integer() const { return kind_ == Kind::Unsigned || kind_ == Kind::Signed; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_container() const { return kind_ == Kind::Array || kind_ == Kind::Object; }
  bool is_invalid() const { return kind_ == Kind::Invalid; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return b_; }
  std::uint64_t as_u64() const { return u_; }  // Kind::Unsigned
  std::int64_t as_i64() const { return i_; }   // Kind::Signed
  double as_f64() const { return f_; }         // Kind::Float
  const std::string& as_string() const { return s_; }
  std::string& as_string() { return s_; }
  const Array& as_array() const { return a_; }
  Array& as_array() { return a_; }
  const Object& as_object() const { return o_; }
  Object& as_object() { return o_; }

  // The number as a double, whatever its kind; 0 for a non-number.
  double number_as_double() const;

  // Object members: the first member with `key`, or nullptr (also when this
  // is not an object).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets `key` to `v`: an existing member keeps its place and takes the new
  // value, else the member is appended. Turns a null into an empty object.
  void set(std::string_view key, Value v);
  // The value of `key`, appended as null when absent. Turns a null into an
  // empty object.
  Value& operator[](std::string_view key);
  // Appends to an array. Turns a null into an empty array.
  void push_back(Value v);
  // Number of elements or members; 0 for other kinds.
  std::size_t size() const;

  // Byte offsets of the value in the text it was read from: the first byte,
  // and one past the last byte. Both 0 for values built in code.
  std::uint32_t begin() const { return begin_; }
  std::uint32_t end() const { return end_; }
  // True for an array or object whose text broke off with a syntax error.
  bool incomplete() const { return incomplete_; }

  // Deep equality; objects compare member by member in order, numbers by
  // kind and value.
  friend bool operator==(const Value& a, const Value& b);

  // Used by the reader to record where a value stood.
  void set_span(std::uint32_t begin, std::uint32_t end) {
    begin_ = begin;
    end_ = end;
  }
  void set_incomplete() { incomplete_ = true; }
  static Value invalid_at(std::uint32_t offset) {
    Value v;
    v.kind_ = Kind::Invalid;
    v.begin_ = v.end_ = offset;
    return v;
  }

 private:
  void destroy() noexcept;
  void copy_scalar(const Value& other) noexcept;
  void copy_from(const Value& other);
  void move_from(Value&& other) noexcept;

  Kind kind_;
  bool incomplete_ = false;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double f_;
    std::string s_;
    Array a_;
    Object o_;
  };
};

struct Member {
  std::string key;
  Value value;
  // One past the closing quote of the key in the text (0 when built in code).
  std::uint32_t key_end = 0;

  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

}  // namespace kyt::json
