#pragma once
// Codecs: how a C++ type is read from and written as JSON, and the entry
// points that use them.
//
//   json::from_value<T>(value)  record from an already parsed value (IPC
//                               payloads): errors carry no position
//   json::from_str<T>(text)     record straight from JSON text (wire lines,
//                               files): duplicate keys refused, errors end in
//                               " at line L column C"
//   json::to_value(x), json::to_string(x), json::to_string_pretty(x)
//                               the text forms are written straight from x
//                               (write_value), with the same bytes as the
//                               text of to_value(x)
//
// Built-in kinds: unsigned / signed integers of 8 to 64 bits ("u32", "i64"
// in errors), bool, std::string, std::optional<T>, std::vector<T>,
// std::set<T>, std::array<T, N>, std::map<std::string, T> (written sorted by
// bytes), json::Value (any JSON). Records, enumerations and unions get their
// codec from a `json_schema` function (json_record.h, json_union.h). Any
// other type may specialise Codec<T> with
//   static bool decode(const Value& v, Decoder& d, T& out);  // false + error in d
//   static Value encode(const T& x);
// and, to be written without a value tree in between,
//   static void write(TextSink& s, const T& x);   // the text of encode(x)
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kyt-json/json_decoder.h"
#include "kyt-json/json_reader.h"
#include "kyt-json/json_value.h"
#include "kyt-json/json_writer.h"

namespace kyt::json {

// The tag through which `json_schema(For<T>)` is found by argument-dependent
// lookup (declare it in T's namespace).
template <class T>
struct For {};

template <class T>
struct Codec;

template <class T>
concept HasSchema = requires { json_schema(For<T>{}); };

template <class T>
concept Decodable = requires(const Value& v, Decoder& d, T& out) {
  { Codec<T>::decode(v, d, out) } -> std::same_as<bool>;
};

// Writes the text of `x` to `s`: through Codec<T>::write when the codec has
// one, else through the value it encodes to.
template <class T>
void write_value(TextSink& s, const T& x) {
  if constexpr (requires { Codec<T>::write(s, x); })
    Codec<T>::write(s, x);
  else
    s.value(Codec<T>::encode(x));
}

namespace detail {

bool decode_unsigned(const Value& v, Decoder& d, std::uint64_t max, std::string_view expected, std::uint64_t& out);
bool decode_signed(const Value& v, Decoder& d, std::int64_t min, std::int64_t max, std::string_view expected,
                   std::int64_t& out);
bool decode_bool(const Value& v, Decoder& d, bool& out);
bool decode_string(const Value& v, Decoder& d, std::string& out);
bool decode_any(const Value& v, Decoder& d, Value& out);
// Checks the array shape for a sequence codec: the elements, or false with
// the error "expected <expected>".
const Array* sequence_of(const Value& v, Decoder& d, std::string_view expected);
const Object* map_of(const Value& v, Decoder& d);
// The checks after the elements of a sequence were read.
bool sequence_end(const Value& v, Decoder& d);
bool map_end(const Value& v, Decoder& d);
// Fixed-length arrays: the errors for too few / too many elements.
bool fixed_too_short(const Value& v, Decoder& d, std::size_t got, std::size_t want);
bool fixed_too_long(const Value& v, Decoder& d, std::size_t want);

template <class T>
inline constexpr bool is_char_like = std::same_as<T, char> || std::same_as<T, signed char> ||
                                     std::same_as<T, unsigned char> || std::same_as<T, char8_t> ||
                                     std::same_as<T, char16_t> || std::same_as<T, char32_t> ||
                                     std::same_as<T, wchar_t>;

template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

}  // namespace detail

// ---- built-in codecs ----

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool> && !detail::is_char_like<I>) ||
          (std::same_as<I, std::uint8_t> || std::same_as<I, std::int8_t>)
struct Codec<I> {
  static bool decode(const Value& v, Decoder& d, I& out) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t x = 0;
      if (!detail::decode_signed(v, d, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                 detail::int_name<I>(), x))
        return false;
      out = static_cast<I>(x);
    } else {
      std::uint64_t x = 0;
      if (!detail::decode_unsigned(v, d, std::numeric_limits<I>::max(), detail::int_name<I>(), x)) return false;
      out = static_cast<I>(x);
    }
    return true;
  }
  static Value encode(const I& x) { return Value(x); }
  static void write(TextSink& s, const I& x) {
    if constexpr (std::is_signed_v<I>)
      s.i64(static_cast<std::int64_t>(x));
    else
      s.u64(static_cast<std::uint64_t>(x));
  }
};

// An unsigned machine-word size (a count or a length): read and written like
// a u64, but named "usize" in decode errors.
struct Usize {
  std::uint64_t value = 0;
  constexpr Usize() = default;
  constexpr Usize(std::uint64_t v) : value(v) {}
  constexpr operator std::uint64_t() const { return value; }
  bool operator==(const Usize&) const = default;
};

template <>
struct Codec<Usize> {
  static bool decode(const Value& v, Decoder& d, Usize& out) {
    return detail::decode_unsigned(v, d, std::numeric_limits<std::uint64_t>::max(), "usize", out.value);
  }
  static Value encode(const Usize& x) { return Value(x.value); }
  static void write(TextSink& s, const Usize& x) { s.u64(x.value); }
};

template <>
struct Codec<bool> {
  static bool decode(const Value& v, Decoder& d, bool& out) { return detail::decode_bool(v, d, out); }
  static Value encode(const bool& x) { return Value(x); }
  static void write(TextSink& s, const bool& x) { s.bool_value(x); }
};

template <>
struct Codec<std::string> {
  static bool decode(const Value& v, Decoder& d, std::string& out) { return detail::decode_string(v, d, out); }
  static Value encode(const std::string& x) { return Value(x); }
  static void write(TextSink& s, const std::string& x) { s.string(x); }
};

template <>
struct Codec<Value> {
  static bool decode(const Value& v, Decoder& d, Value& out) { return detail::decode_any(v, d, out); }
  static Value encode(const Value& x) { return x; }
  static void write(TextSink& s, const Value& x) { s.value(x); }
};

template <Decodable T>
struct Codec<std::optional<T>> {
  static bool decode(const Value& v, Decoder& d, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::decode(v, d, inner)) return false;
    out = std::move(inner);
    return true;
  }
  static Value encode(const std::optional<T>& x) { return x ? Codec<T>::encode(*x) : Value(); }
  static void write(TextSink& s, const std::optional<T>& x) {
    if (x)
      write_value(s, *x);
    else
      s.null_value();
  }
};

template <Decodable T>
struct Codec<std::vector<T>> {
  static bool decode(const Value& v, Decoder& d, std::vector<T>& out) {
    const Array* a = detail::sequence_of(v, d, "a sequence");
    if (!a) return false;
    std::vector<T> result;
    result.reserve(a->size());
    for (const Value& e : *a) {
      T x{};
      if (!Codec<T>::decode(e, d, x)) {
        d.place_in_array();
        return false;
      }
      result.push_back(std::move(x));
    }
    if (!detail::sequence_end(v, d)) return false;
    out = std::move(result);
    return true;
  }
  static void write(TextSink& s, const std::vector<T>& x) {
    TextSink::Frame f = s.open('[');
    for (const T& e : x) {
      s.item(f);
      write_value(s, e);
    }
    s.close(f, ']');
  }
  static Value encode(const std::vector<T>& x) {
    Array a;
    a.reserve(x.size());
    for (const T& e : x) a.push_back(Codec<T>::encode(e));
    return Value(std::move(a));
  }
};

template <Decodable T>
struct Codec<std::set<T>> {
  static bool decode(const Value& v, Decoder& d, std::set<T>& out) {
    const Array* a = detail::sequence_of(v, d, "a sequence");
    if (!a) return false;
    std::set<T> result;
    for (const Value& e : *a) {
      T x{};
      if (!Codec<T>::decode(e, d, x)) {
        d.place_in_array();
        return false;
      }
      result.insert(std::move(x));
    }
    if (!detail::sequence_end(v, d)) return false;
    out = std::move(result);
    return true;
  }
  static void write(TextSink& s, const std::set<T>& x) {
    TextSink::Frame f = s.open('[');
    for (const T& e : x) {
      s.item(f);
      write_value(s, e);
    }
    s.close(f, ']');
  }
  static Value encode(const std::set<T>& x) {
    Array a;
    a.reserve(x.size());
    for (const T& e : x) a.push_back(Codec<T>::encode(e));
    return Value(std::move(a));
  }
};

template <Decodable T, std::size_t N>
struct Codec<std::array<T, N>> {
  static bool decode(const Value& v, Decoder& d, std::array<T, N>& out) {
    static const std::string expected = "an array of length " + std::to_string(N);
    const Array* a = detail::sequence_of(v, d, expected);
    if (!a) return false;
    std::array<T, N> result{};
    const std::size_t n = a->size() < N ? a->size() : N;
    for (std::size_t i = 0; i < n; ++i) {
      if (!Codec<T>::decode((*a)[i], d, result[i])) {
        d.place_in_array();
        return false;
      }
    }
    if (a->size() < N) return detail::fixed_too_short(v, d, a->size(), N);
    if (a->size() > N) return detail::fixed_too_long(v, d, N);
    if (!detail::sequence_end(v, d)) return false;
    out = std::move(result);
    return true;
  }
  static void write(TextSink& s, const std::array<T, N>& x) {
    TextSink::Frame f = s.open('[');
    for (const T& e : x) {
      s.item(f);
      write_value(s, e);
    }
    s.close(f, ']');
  }
  static Value encode(const std::array<T, N>& x) {
    Array a;
    a.reserve(N);
    for (const T& e : x) a.push_back(Codec<T>::encode(e));
    return Value(std::move(a));
  }
};

template <Decodable T>
struct Codec<std::map<std::string, T>> {
  static bool decode(const Value& v, Decoder& d, std::map<std::string, T>& out) {
    const Object* o = detail::map_of(v, d);
    if (!o) return false;
    std::map<std::string, T> result;
    for (const Member& m : *o) {
      T x{};
      if (!Codec<T>::decode(m.value, d, x)) {
        d.place_in_object();
        return false;
      }
      result.insert_or_assign(m.key, std::move(x));  // a repeated key keeps the later value
    }
    if (!detail::map_end(v, d)) return false;
    out = std::move(result);
    return true;
  }
  static void write(TextSink& s, const std::map<std::string, T>& x) {
    TextSink::Frame f = s.open('{');
    for (const auto& [k, e] : x) {
      s.key(f, k);
      write_value(s, e);
    }
    s.close(f, '}');
  }
  static Value encode(const std::map<std::string, T>& x) {
    Object o;
    o.reserve(x.size());
    for (const auto& [k, e] : x) o.push_back(Member{k, Codec<T>::encode(e)});
    return Value(std::move(o));
  }
};

// Records, enumerations and unions: the codec comes from their schema.
template <class T>
  requires HasSchema<T>
struct Codec<T> {
  static const auto& schema() {
    static const auto s = json_schema(For<T>{});
    return s;
  }
  static bool decode(const Value& v, Decoder& d, T& out) { return schema().decode(v, d, out); }
  static Value encode(const T& x) { return schema().encode(x); }
  static void write(TextSink& s, const T& x) {
    if constexpr (requires { schema().write(s, x); })
      schema().write(s, x);
    else
      s.value(schema().encode(x));
  }
};

// ---- entry points ----

// Reads a T from a parsed value (Mode::Value). Returns T or the first error,
// without position. The rvalue form moves JSON-valued fields out of `v`
// instead of copying them.
template <Decodable T>
std::expected<T, Error> from_value(const Value& v) {
  Decoder d(Mode::Value);
  T out{};
  if (!Codec<T>::decode(v, d, out)) return std::unexpected(d.take_error());
  return out;
}
template <Decodable T>
std::expected<T, Error> from_value(Value&& v) {
  Decoder d(Mode::Value, true);
  T out{};
  if (!Codec<T>::decode(v, d, out)) return std::unexpected(d.take_error());
  return out;
}

// Reads a T from one JSON text (Mode::Text): white space may surround the
// value, anything else after it fails with "trailing characters". Returns T
// or the first error, ending in " at line L column C" where reading stood.
template <Decodable T>
std::expected<T, Error> from_str(std::string_view text) {
  detail::RawTree tree = detail::parse_tree(text, false);
  Decoder d(text, tree.error ? &*tree.error : nullptr);
  T out{};
  if (!Codec<T>::decode(tree.root, d, out) || !d.finish_text(tree.root)) return std::unexpected(d.take_error());
  return out;
}

// The JSON value of `x`.
template <class T>
Value to_value(const T& x) {
  return Codec<T>::encode(x);
}

// Appends the compact / pretty JSON text of `x` to `out`; a caller writing
// large texts again and again may keep one buffer for them.
template <class T>
void append_string(std::string& out, const T& x) {
  TextSink s(out, false);
  write_value(s, x);
}
template <class T>
void append_pretty(std::string& out, const T& x) {
  TextSink s(out, true);
  write_value(s, x);
}

// The compact / pretty JSON text of `x`.
template <class T>
  requires(!std::same_as<T, Value>)
std::string to_string(const T& x) {
  std::string out;
  TextSink s(out, false);
  write_value(s, x);
  return out;
}
template <class T>
  requires(!std::same_as<T, Value>)
std::string to_string_pretty(const T& x) {
  std::string out;
  TextSink s(out, true);
  write_value(s, x);
  return out;
}

}  // namespace kyt::json
