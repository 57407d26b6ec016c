#pragma once
// The record kit: a record or a plain enumeration is declared once, as a
// field table, and gets its JSON reader and writer from it.
//
//   struct Seed {
//     std::uint32_t parent_pid = 0;
//     std::string session_id;
//     std::optional<std::string> cwd;
//     std::string created;
//   };
//   inline auto json_schema(json::For<Seed>) {       // in Seed's namespace
//     return json::record("Seed",
//                         json::req("parent_pid", &Seed::parent_pid),
//                         json::req("session_id", &Seed::session_id),
//                         json::opt("cwd", &Seed::cwd, json::skip_none),
//                         json::req("created", &Seed::created));
//   }
//
//   enum class Role { Broker, Brain };
//   inline auto json_schema(json::For<Role>) {
//     return json::enumeration<Role>({{Role::Broker, "broker"}, {Role::Brain, "brain"}});
//   }
//
//   auto seed = json::from_value<Seed>(payload);     // std::expected<Seed, json::Error>
//   std::string line = json::to_string(*seed);       // {"parent_pid":7,...}
//
// Fields are listed in declaration order: it is the order of the array form,
// of the missing-field checks and of the written object. Presences:
//   req(key, &T::m)             required: absent fails "missing field `key`"
//   opt(key, &T::m [, w])       m is std::optional<X>: absent or null is none;
//                               in the array form the element must be there
//   def(key, &T::m [, v] [, w]) defaulted: absent (object or end of array)
//                               takes v (or M{}); null is read by M's codec
//   flatten(&T::m)              m is an internally tagged union whose tag and
//                               fields stand among the record's own members
//   ext(key, &T::m)             an extension: read from the object form only
//                               (absent takes M{}), written only when not
//                               M{}, and no position of the array form, so
//                               adding one leaves the array form as it was
// Writing: every field is written in order, except that w = json::skip_none
// leaves out an optional (or defaulted std::optional) that is none and
// w = json::skip_default leaves out a defaulted field equal to its default.
//
// Reading follows one rule for every record: an object (keys matched byte
// for byte, unknown keys skipped whatever their value, first missing
// required field reported after all members were read) or an array (fields
// by position). Errors name the record as "struct <name>" and, for a too
// short array, "struct <name> with <n> elements" ("element" when n is 1).
// Union variants (json_union.h) say "struct variant <name>" instead.
//
// Field kinds come from the member's C++ type (json_codec.h); a type of
// its own gets a kind by specialising json::Codec<T>.
//
// The schema object is neither copied nor moved: return it straight from
// json_schema as above.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kyt-json/json_codec.h"

namespace kyt::json {

enum class Presence : std::uint8_t { Required, Optional, Defaulted, Flatten, Extension };
enum class Write : std::uint8_t { always, skip_none, skip_default };
// Write choices of a field (see above).
struct SkipNone {};
struct SkipDefault {};
inline constexpr SkipNone skip_none{};
inline constexpr SkipDefault skip_default{};

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// A list of object members: a whole object, or chosen members of one.
class MemberList {
 public:
  MemberList() : n_(0) {}
  explicit MemberList(const Object& o) : base_(o.data()), n_(o.size()) {}
  explicit MemberList(std::span<const Member* const> ptrs) : ptrs_(ptrs.data()), n_(ptrs.size()) {}
  std::size_t size() const { return n_; }
  const Member& operator[](std::size_t i) const { return ptrs_ ? *ptrs_[i] : base_[i]; }

 private:
  const Member* base_ = nullptr;
  const Member* const* ptrs_ = nullptr;
  std::size_t n_;
};

// What a record body is read from: the members of an object, or elements.
struct RecordBody {
  const Value* container;  // the object or array the body came from
  bool is_object;
  MemberList members;
  std::span<const Value> elements;
};

struct FieldEntry {
  std::string_view key;
  Presence presence;
  const void* field_def;
  bool (*decode)(const void* field_def, const Value& v, Decoder& d, void* obj);
  void (*set_default)(const void* field_def, void* obj);
  bool (*skip)(const void* field_def, const void* obj);
  void (*encode)(const void* field_def, const void* obj, Object& out);
  // Flatten only: reads the member from the members no other field took.
  bool (*decode_flat)(const void* field_def, MemberList rest, const Value& container, Decoder& d, void* obj);
  // Writes the member (key and value) as the next of the object `f`; set
  // whenever encode is.
  void (*write)(const void* field_def, const void* obj, TextSink& s, TextSink::Frame& f);
};

struct RecordTable {
  std::string_view name;
  std::vector<FieldEntry> fields;
};

// Reads a record from `v` (object or array form). `as_variant` names it
// "struct variant <name>" in errors.
bool decode_record(const RecordTable& t, const Value& v, Decoder& d, void* obj, bool as_variant);
bool decode_record_body(const RecordTable& t, const RecordBody& body, Decoder& d, void* obj, bool as_variant);
void encode_record(const RecordTable& t, const void* obj, Object& out);
// The text of the object encode_record gives.
void write_record(const RecordTable& t, const void* obj, TextSink& s);

// Plain enumerations: the index of the variant read from `v`.
bool decode_enum_index(std::span<const std::string_view> texts, const Value& v, Decoder& d, std::size_t& index);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants(std::span<const std::string_view> texts);

template <class T, class M>
struct FieldSpec {
  std::string_view key;
  M T::*member;
  Presence presence;
  Write write;
  M fallback{};
  bool (*equal)(const M&, const M&) = nullptr;  // set for Write::skip_default
};

template <class T, class M>
bool field_decode(const void* field_def, const Value& v, Decoder& d, void* obj) {
  auto* s = static_cast<const FieldSpec<T, M>*>(field_def);
  return Codec<M>::decode(v, d, static_cast<T*>(obj)->*(s->member));
}
template <class T, class M>
void field_default(const void* field_def, void* obj) {
  auto* s = static_cast<const FieldSpec<T, M>*>(field_def);
  static_cast<T*>(obj)->*(s->member) = s->fallback;
}
template <class T, class M>
bool field_skip(const void* field_def, const void* obj) {
  auto* s = static_cast<const FieldSpec<T, M>*>(field_def);
  const M& m = static_cast<const T*>(obj)->*(s->member);
  if constexpr (is_optional<M>) {
    if (s->write == Write::skip_none && !m.has_value()) return true;
  }
  if (s->write == Write::skip_default && s->equal && s->equal(m, s->fallback)) return true;
  return false;
}
template <class T, class M>
void field_encode(const void* field_def, const void* obj, Object& out) {
  auto* s = static_cast<const FieldSpec<T, M>*>(field_def);
  out.push_back(Member{std::string(s->key), Codec<M>::encode(static_cast<const T*>(obj)->*(s->member))});
}
template <class T, class M>
void field_write(const void* field_def, const void* obj, TextSink& s, TextSink::Frame& f) {
  auto* field = static_cast<const FieldSpec<T, M>*>(field_def);
  s.key(f, field->key);
  write_value(s, static_cast<const T*>(obj)->*(field->member));
}
// Flattened members are provided by the union's schema (json_union.h).
template <class T, class M>
bool field_decode_flat(const void* field_def, MemberList rest, const Value& container, Decoder& d, void* obj) {
  auto* s = static_cast<const FieldSpec<T, M>*>(field_def);
  return Codec<M>::schema().decode_members(rest, container, d, static_cast<T*>(obj)->*(s->member));
}
template <class T, class M>
void field_encode_flat(const void* field_def, const void* obj, Object& out) {
  auto* s = static_cast<const FieldSpec<T, M>*>(field_def);
  Codec<M>::schema().encode_members(static_cast<const T*>(obj)->*(s->member), out);
}
template <class T, class M>
void field_write_flat(const void* field_def, const void* obj, TextSink& s, TextSink::Frame& f) {
  Object members;
  field_encode_flat<T, M>(field_def, obj, members);
  for (const Member& m : members) {
    s.key(f, m.key);
    s.value(m.value);
  }
}

template <class T, class M>
FieldEntry make_entry(const FieldSpec<T, M>& s) {
  FieldEntry e{s.key, s.presence, &s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  if (s.presence == Presence::Flatten) {
    if constexpr (requires(const M& m, Object& o) { Codec<M>::schema().encode_members(m, o); }) {
      e.decode_flat = &field_decode_flat<T, M>;
      e.encode = &field_encode_flat<T, M>;
      e.write = &field_write_flat<T, M>;
    }
    e.skip = &field_skip<T, M>;
    return e;
  }
  e.decode = &field_decode<T, M>;
  e.set_default = &field_default<T, M>;
  e.skip = &field_skip<T, M>;
  e.encode = &field_encode<T, M>;
  e.write = &field_write<T, M>;
  return e;
}

template <class F>
struct field_owner;
template <class T, class M>
struct field_owner<FieldSpec<T, M>> {
  using type = T;
};

}  // namespace detail

// ---- field builders ----

template <class T, class M>
  requires Decodable<M>
detail::FieldSpec<T, M> req(std::string_view key, M T::*member) {
  return {key, member, Presence::Required, Write::always};
}

template <class T, class M>
  requires(detail::is_optional<M> && Decodable<M>)
detail::FieldSpec<T, M> opt(std::string_view key, M T::*member) {
  return {key, member, Presence::Optional, Write::always};
}
template <class T, class M>
  requires(detail::is_optional<M> && Decodable<M>)
detail::FieldSpec<T, M> opt(std::string_view key, M T::*member, SkipNone) {
  return {key, member, Presence::Optional, Write::skip_none};
}

template <class T, class M>
  requires Decodable<M>
detail::FieldSpec<T, M> def(std::string_view key, M T::*member) {
  return {key, member, Presence::Defaulted, Write::always};
}
template <class T, class M>
  requires(detail::is_optional<M> && Decodable<M>)
detail::FieldSpec<T, M> def(std::string_view key, M T::*member, SkipNone) {
  return {key, member, Presence::Defaulted, Write::skip_none};
}
template <class T, class M>
  requires(Decodable<M> && std::equality_comparable<M>)
detail::FieldSpec<T, M> def(std::string_view key, M T::*member, SkipDefault) {
  return {key, member, Presence::Defaulted, Write::skip_default, M{},
          [](const M& a, const M& b) { return a == b; }};
}

template <class V>
concept FallbackValue = !std::same_as<std::remove_cvref_t<V>, SkipNone> &&
                        !std::same_as<std::remove_cvref_t<V>, SkipDefault>;

template <class T, class M, class V>
  requires(Decodable<M> && std::constructible_from<M, V &&> && FallbackValue<V>)
detail::FieldSpec<T, M> def(std::string_view key, M T::*member, V&& fallback) {
  return {key, member, Presence::Defaulted, Write::always, M(std::forward<V>(fallback))};
}
template <class T, class M, class V>
  requires(detail::is_optional<M> && Decodable<M> && std::constructible_from<M, V &&> && FallbackValue<V>)
detail::FieldSpec<T, M> def(std::string_view key, M T::*member, V&& fallback, SkipNone) {
  return {key, member, Presence::Defaulted, Write::skip_none, M(std::forward<V>(fallback))};
}
template <class T, class M, class V>
  requires(Decodable<M> && std::equality_comparable<M> && std::constructible_from<M, V &&> && FallbackValue<V>)
detail::FieldSpec<T, M> def(std::string_view key, M T::*member, V&& fallback, SkipDefault) {
  return {key, member, Presence::Defaulted, Write::skip_default, M(std::forward<V>(fallback)),
          [](const M& a, const M& b) { return a == b; }};
}

template <class T, class M>
  requires(Decodable<M> && std::equality_comparable<M>)
detail::FieldSpec<T, M> ext(std::string_view key, M T::*member) {
  return {key, member, Presence::Extension, Write::skip_default, M{}, [](const M& a, const M& b) { return a == b; }};
}

template <class T, class M>
detail::FieldSpec<T, M> flatten(M T::*member) {
  return {std::string_view(), member, Presence::Flatten, Write::always};
}

// ---- record schema ----

template <class T, class... F>
class RecordSchema {
 public:
  RecordSchema(std::string_view name, F... fields) : fields_(std::move(fields)...) {
    static_assert(sizeof...(F) <= 64, "a record holds at most 64 fields");
    table_.name = name;
    std::apply([&](const auto&... f) { (table_.fields.push_back(detail::make_entry(f)), ...); }, fields_);
  }
  RecordSchema(const RecordSchema&) = delete;
  RecordSchema& operator=(const RecordSchema&) = delete;

  bool decode(const Value& v, Decoder& d, T& out) const { return detail::decode_record(table_, v, d, &out, false); }
  Value encode(const T& x) const {
    Object o;
    o.reserve(table_.fields.size());
    detail::encode_record(table_, &x, o);
    return Value(std::move(o));
  }
  void write(TextSink& s, const T& x) const { detail::write_record(table_, &x, s); }
  const detail::RecordTable& table() const { return table_; }

 private:
  std::tuple<F...> fields_;
  detail::RecordTable table_;
};

// A record named `name` with `fields` in declaration order. The record type
// is taken from the fields; give it explicitly for a record with no fields.
template <class T = void, class... F>
auto record(std::string_view name, F... fields) {
  if constexpr (std::is_void_v<T>) {
    static_assert(sizeof...(F) > 0, "name the record type: json::record<T>(name)");
    using Owner = typename detail::field_owner<std::tuple_element_t<0, std::tuple<F...>>>::type;
    return RecordSchema<Owner, F...>(name, std::move(fields)...);
  } else {
    return RecordSchema<T, F...>(name, std::move(fields)...);
  }
}

// ---- plain enumerations ----

template <class E>
class EnumSchema {
 public:
  EnumSchema(std::initializer_list<std::pair<E, std::string_view>> variants) {
    for (const auto& [value, text] : variants) {
      values_.push_back(value);
      texts_.push_back(text);
    }
  }
  bool decode(const Value& v, Decoder& d, E& out) const {
    std::size_t i = 0;
    if (!detail::decode_enum_index(texts_, v, d, i)) return false;
    out = values_[i];
    return true;
  }
  Value encode(const E& x) const { return Value(std::string(text(x))); }
  void write(TextSink& s, const E& x) const { s.string(text(x)); }
  // The text of `x` (empty for a value that is not listed).
  std::string_view text(E x) const {
    for (std::size_t i = 0; i < values_.size(); ++i)
      if (values_[i] == x) return texts_[i];
    return {};
  }
  std::span<const std::string_view> texts() const { return texts_; }

 private:
  std::vector<E> values_;
  std::vector<std::string_view> texts_;
};

// A plain enumeration: each value with its text, in declaration order.
template <class E>
EnumSchema<E> enumeration(std::initializer_list<std::pair<E, std::string_view>> variants) {
  return EnumSchema<E>(variants);
}

// The text of an enumeration value as its schema gives it.
template <class E>
  requires std::is_enum_v<E> && HasSchema<E>
std::string_view enum_text(E x) {
  return Codec<E>::schema().text(x);
}

}  // namespace kyt::json
