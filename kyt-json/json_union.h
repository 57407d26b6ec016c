#pragma once
// Unions in JSON: a union type U is a std::variant (or a class derived from
// one) whose alternatives are the variants, in declaration order. Its
// json_schema is found by argument-dependent lookup like a record's: declare
// it in the namespace of one of the alternatives, or derive a named type from
// the variant (struct PidValue : std::variant<std::uint32_t, std::string> {
// using variant::variant; };) and declare it beside that type.
//
// Internally tagged (a tag member names the variant, the other members are
// the variant's fields; each alternative is a record declared with
// json::record("Enum::Variant", ...), a record with no fields for a variant
// without fields):
//
//   using RestRecord = std::variant<RestRequest, RestReply>;
//   inline auto json_schema(json::For<RestRecord>) {
//     return json::tagged<RestRecord>("RestRecord", "kind", {"request", "reply"});
//   }
//
//   Read: an object whose tag member (anywhere among the members) holds the
//   variant's text, or an array whose first element is the tag. Outside
//   Mode::Text the tag may also be an unsigned integer giving the variant's
//   position. Errors: "missing field `kind`", "duplicate field `kind`",
//   "unknown variant `x`, expected …", "invalid type: …, expected variant
//   identifier", "invalid type: …, expected internally tagged enum RestRecord".
//   The variant's fields are read from the buffered members (Mode::Buffered)
//   and their errors name "struct variant RestRecord::Request".
//   Written: the tag first, then the variant's fields.
//
// Externally tagged (an object with a single key naming the variant):
//
//   inline auto json_schema(json::For<DigestEntry>) {
//     return json::external<DigestEntry>("DigestEntry",
//         {json::struct_variant("Agent"), json::newtype_variant("Raw"), json::unit_variant("Idle")});
//   }
//
//   A unit variant is also read from its bare text and written as that text.
//
// Untagged (the alternatives are tried in order on the buffered value):
//
//   inline auto json_schema(json::For<PidValue>) { return json::untagged<PidValue>("PidValue"); }
//
//   No alternative fits: "data did not match any variant of untagged enum PidValue".
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kyt-json/json_record.h"

namespace kyt::json {

namespace detail {

// A union declared against its type (a count or shape that does not match
// the alternatives): a programming error, reported and aborted on.
[[noreturn]] void schema_fault(const char* what, std::string_view name);

template <class... Ts>
std::variant<Ts...>& as_variant(std::variant<Ts...>& v) {
  return v;
}
template <class... Ts>
const std::variant<Ts...>& as_variant(const std::variant<Ts...>& v) {
  return v;
}
template <class U>
using variant_of = std::remove_cvref_t<decltype(as_variant(std::declval<U&>()))>;

struct TaggedTable {
  std::string_view name;
  std::string_view tag_key;
  std::vector<std::string_view> tags;
  std::vector<bool (*)(const RecordBody&, Decoder&, void*)> decode_alt;
};
bool decode_tagged(const TaggedTable& t, const Value& v, Decoder& d, void* out);
bool decode_tagged_members(const TaggedTable& t, MemberList members, const Value& container, Decoder& d,
                           void* out);

template <class U, std::size_t I>
bool tagged_alt(const RecordBody& body, Decoder& d, void* out) {
  using A = std::variant_alternative_t<I, variant_of<U>>;
  A alt{};
  if (!decode_record_body(Codec<A>::schema().table(), body, d, &alt, true)) return false;
  as_variant(*static_cast<U*>(out)).template emplace<I>(std::move(alt));
  return true;
}

enum class VariantShape : std::uint8_t { Unit, Newtype, Struct };

struct ExternalTable {
  std::string_view name;
  std::vector<std::string_view> names;
  std::vector<VariantShape> shapes;
  // `content` is null for a unit variant.
  std::vector<bool (*)(const Value* content, Decoder&, void*)> decode_alt;
};
bool decode_external(const ExternalTable& t, const Value& v, Decoder& d, void* out);

template <class U, std::size_t I>
bool external_newtype_alt(const Value* content, Decoder& d, void* out) {
  using A = std::variant_alternative_t<I, variant_of<U>>;
  A alt{};
  if (!Codec<A>::decode(*content, d, alt)) return false;
  as_variant(*static_cast<U*>(out)).template emplace<I>(std::move(alt));
  return true;
}
template <class U, std::size_t I>
bool external_struct_alt(const Value* content, Decoder& d, void* out) {
  using A = std::variant_alternative_t<I, variant_of<U>>;
  A alt{};
  if (!decode_record(Codec<A>::schema().table(), *content, d, &alt, true)) return false;
  as_variant(*static_cast<U*>(out)).template emplace<I>(std::move(alt));
  return true;
}
template <class U, std::size_t I>
bool external_unit_alt(const Value*, Decoder&, void* out) {
  as_variant(*static_cast<U*>(out)).template emplace<I>();
  return true;
}

struct UntaggedTable {
  std::string_view name;
  std::vector<bool (*)(const Value&, Decoder&, void*)> try_alt;
};
bool decode_untagged(const UntaggedTable& t, const Value& v, Decoder& d, void* out);

template <class U, std::size_t I>
bool untagged_alt(const Value& v, Decoder& d, void* out) {
  using A = std::variant_alternative_t<I, variant_of<U>>;
  A alt{};
  if (!Codec<A>::decode(v, d, alt)) return false;
  as_variant(*static_cast<U*>(out)).template emplace<I>(std::move(alt));
  return true;
}

}  // namespace detail

// ---- internally tagged ----

template <class U>
class TaggedSchema {
  using V = detail::variant_of<U>;

 public:
  TaggedSchema(std::string_view name, std::string_view tag_key, std::initializer_list<std::string_view> tags) {
    table_.name = name;
    table_.tag_key = tag_key;
    table_.tags.assign(tags.begin(), tags.end());
    if (table_.tags.size() != std::variant_size_v<V>) detail::schema_fault("one tag per alternative", name);
    fill(std::make_index_sequence<std::variant_size_v<V>>{});
  }
  TaggedSchema(const TaggedSchema&) = delete;
  TaggedSchema& operator=(const TaggedSchema&) = delete;

  bool decode(const Value& v, Decoder& d, U& out) const { return detail::decode_tagged(table_, v, d, &out); }
  Value encode(const U& x) const {
    Object o;
    encode_members(x, o);
    return Value(std::move(o));
  }
  // The union read from members standing among another record's members.
  bool decode_members(detail::MemberList members, const Value& container, Decoder& d, U& out) const {
    return detail::decode_tagged_members(table_, members, container, d, &out);
  }
  // Appends the tag member and the variant's fields.
  void encode_members(const U& x, Object& out) const {
    const V& var = detail::as_variant(x);
    out.push_back(Member{std::string(table_.tag_key), Value(std::string(table_.tags[var.index()]))});
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          detail::encode_record(Codec<A>::schema().table(), &alt, out);
        },
        var);
  }
  // The tag text of the variant `x` holds.
  std::string_view tag_of(const U& x) const { return table_.tags[detail::as_variant(x).index()]; }

 private:
  template <std::size_t... I>
  void fill(std::index_sequence<I...>) {
    static_assert(sizeof...(I) > 0);
    (table_.decode_alt.push_back(&detail::tagged_alt<U, I>), ...);
  }
  detail::TaggedTable table_;
};

// An internally tagged union named `name` (errors say "internally tagged
// enum <name>"), its tag member `tag_key`, and the tag text of every
// alternative in order.
template <class U>
TaggedSchema<U> tagged(std::string_view name, std::string_view tag_key, std::initializer_list<std::string_view> tags) {
  return TaggedSchema<U>(name, tag_key, tags);
}

// ---- externally tagged ----

struct VariantDecl {
  std::string_view name;
  detail::VariantShape shape;
};
// A variant without content: read from its bare text or {"Name": null}.
inline VariantDecl unit_variant(std::string_view name) { return {name, detail::VariantShape::Unit}; }
// A variant holding one value, read by the alternative's own codec.
inline VariantDecl newtype_variant(std::string_view name) { return {name, detail::VariantShape::Newtype}; }
// A variant holding fields: the alternative is a record declared with the
// name "<Enum>::<Variant>"; its content must be an object.
inline VariantDecl struct_variant(std::string_view name) { return {name, detail::VariantShape::Struct}; }

template <class U>
class ExternalSchema {
  using V = detail::variant_of<U>;

 public:
  ExternalSchema(std::string_view name, std::initializer_list<VariantDecl> variants) {
    table_.name = name;
    for (const VariantDecl& v : variants) {
      table_.names.push_back(v.name);
      table_.shapes.push_back(v.shape);
    }
    if (table_.names.size() != std::variant_size_v<V>) detail::schema_fault("one variant per alternative", name);
    fill(std::make_index_sequence<std::variant_size_v<V>>{});
    for (auto* f : table_.decode_alt)
      if (!f) detail::schema_fault("a variant's shape does not fit its alternative", name);
  }
  ExternalSchema(const ExternalSchema&) = delete;
  ExternalSchema& operator=(const ExternalSchema&) = delete;

  bool decode(const Value& v, Decoder& d, U& out) const { return detail::decode_external(table_, v, d, &out); }
  Value encode(const U& x) const {
    const V& var = detail::as_variant(x);
    const std::size_t i = var.index();
    const std::string name(table_.names[i]);
    if (table_.shapes[i] == detail::VariantShape::Unit) return Value(name);
    Value content = std::visit(
        [&](const auto& alt) -> Value {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (requires { Codec<A>::encode(alt); }) return Codec<A>::encode(alt);
          return Value();
        },
        var);
    Object o;
    o.push_back(Member{name, std::move(content)});
    return Value(std::move(o));
  }

 private:
  template <std::size_t... I>
  void fill(std::index_sequence<I...>) {
    static_assert(sizeof...(I) > 0);
    (table_.decode_alt.push_back(pick<I>()), ...);
  }
  template <std::size_t I>
  bool (*pick())(const Value*, Decoder&, void*) {
    using A = std::variant_alternative_t<I, V>;
    switch (table_.shapes.at(I)) {
      case detail::VariantShape::Unit: return &detail::external_unit_alt<U, I>;
      case detail::VariantShape::Newtype:
        if constexpr (Decodable<A>) return &detail::external_newtype_alt<U, I>;
        return nullptr;
      case detail::VariantShape::Struct:
        if constexpr (requires { Codec<A>::schema().table(); }) return &detail::external_struct_alt<U, I>;
        return nullptr;
    }
    return nullptr;
  }
  detail::ExternalTable table_;
};

// An externally tagged union named `name`, its variants in order.
template <class U>
ExternalSchema<U> external(std::string_view name, std::initializer_list<VariantDecl> variants) {
  return ExternalSchema<U>(name, variants);
}

// ---- untagged ----

template <class U>
class UntaggedSchema {
  using V = detail::variant_of<U>;

 public:
  explicit UntaggedSchema(std::string_view name) {
    table_.name = name;
    fill(std::make_index_sequence<std::variant_size_v<V>>{});
  }
  UntaggedSchema(const UntaggedSchema&) = delete;
  UntaggedSchema& operator=(const UntaggedSchema&) = delete;

  bool decode(const Value& v, Decoder& d, U& out) const { return detail::decode_untagged(table_, v, d, &out); }
  Value encode(const U& x) const {
    return std::visit(
        [](const auto& alt) -> Value {
          using A = std::remove_cvref_t<decltype(alt)>;
          return Codec<A>::encode(alt);
        },
        detail::as_variant(x));
  }

 private:
  template <std::size_t... I>
  void fill(std::index_sequence<I...>) {
    (table_.try_alt.push_back(&detail::untagged_alt<U, I>), ...);
  }
  detail::UntaggedTable table_;
};

// An untagged union named `name`: the alternatives are tried in order.
template <class U>
UntaggedSchema<U> untagged(std::string_view name) {
  return UntaggedSchema<U>(name);
}

}  // namespace kyt::json
