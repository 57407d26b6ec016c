#pragma once
// Shared machinery of the TOML readers (internal to the readers).
//
// Two node views present the same questions to the field readers: DocNode
// over a parsed document (entries in file order, faults carry the position in
// the text, a date-time looks like a one-entry table) and ValNode over a value
// tree (entries in key order, faults carry the key path, a date-time looks like
// its text). The value rules and the generic record reader below are written
// once against both; each record supplies a field table (Fields<Rec>).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "kyt-runtime/manifest.h"
#include "kyt-runtime/manifest_enums.h"
#include "kyt-runtime/toml_document.h"
#include "kyt-runtime/toml_errors.h"
#include "kyt-runtime/toml_value.h"

namespace kyt::runtime::toml_read {

template <class T>
using Read = std::expected<T, TomlError>;
using Status = std::expected<void, TomlError>;

enum class Kind { string, integer, floating, boolean, array, table };

// The key under which the document route hands a date-time to the readers.
inline constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

class DocNode {
 public:
  static constexpr bool document = true;

  DocNode(const toml::node& node, std::string_view text, bool datetime_text = false)
      : node_(&node), text_(text), datetime_text_(datetime_text) {}

  bool is_datetime() const { return !datetime_text_ && raw_datetime(); }
  Kind kind() const {
    if (datetime_text_) return Kind::string;
    switch (node_->type()) {
      case toml::node_type::string: return Kind::string;
      case toml::node_type::integer: return Kind::integer;
      case toml::node_type::floating_point: return Kind::floating;
      case toml::node_type::boolean: return Kind::boolean;
      case toml::node_type::array: return Kind::array;
      default: return Kind::table;  // tables, and date-times seen as tables
    }
  }
  std::string text() const {
    if (datetime_text_) return toml_datetime_text(*node_);
    return std::string(node_->as_string()->get());
  }
  std::string datetime_text() const { return toml_datetime_text(*node_); }
  std::int64_t integer() const { return node_->as_integer()->get(); }
  double floating() const { return node_->as_floating_point()->get(); }
  bool boolean() const { return node_->as_boolean()->get(); }
  std::size_t size() const {
    if (raw_datetime()) return 1;
    if (const auto* a = node_->as_array()) return a->size();
    if (const auto* t = node_->as_table()) return t->size();
    return 0;
  }
  DocNode element(std::size_t i) const { return DocNode(*node_->as_array()->get(i), text_); }
  // A table written under its own header (not inline).
  bool header_table() const {
    const auto* t = node_->as_table();
    return t != nullptr && !t->is_inline();
  }

  // Calls f(key, node) for each entry in the order of the text; stops at the
  // first failure and returns it.
  template <class F>
  Status for_each_entry(F&& f) const {
    if (raw_datetime()) return f(kDatetimeKey, DocNode(*node_, text_, true));
    const toml::table& table = *node_->as_table();
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(table.size());
    for (const auto& [k, v] : table) entries.emplace_back(&k, &v);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const auto& pa = a.first->source().begin;
      const auto& pb = b.first->source().begin;
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    for (const auto& [k, v] : entries) {
      if (Status st = f(k->str(), DocNode(*v, text_)); !st) return st;
    }
    return {};
  }

  TomlError fault(std::string message) const {
    TomlError e;
    e.message = std::move(message);
    e.position = toml_position(text_, node_->source());
    return e;
  }

 private:
  bool raw_datetime() const {
    return node_->is_date() || node_->is_time() || node_->is_date_time();
  }

  const toml::node* node_;
  std::string_view text_;
  bool datetime_text_;
};

class ValNode {
 public:
  static constexpr bool document = false;

  explicit ValNode(const TomlValue& value) : v_(&value) {}

  bool is_datetime() const { return v_->is_datetime(); }
  Kind kind() const {
    if (v_->is_string() || v_->is_datetime()) return Kind::string;
    if (v_->is_integer()) return Kind::integer;
    if (v_->is_float()) return Kind::floating;
    if (v_->is_boolean()) return Kind::boolean;
    if (v_->is_array()) return Kind::array;
    return Kind::table;
  }
  std::string text() const { return v_->is_datetime() ? v_->as_datetime().text : v_->as_string(); }
  std::string datetime_text() const { return v_->as_datetime().text; }
  std::int64_t integer() const { return v_->as_integer(); }
  double floating() const { return v_->as_float(); }
  bool boolean() const { return v_->as_boolean(); }
  std::size_t size() const {
    if (v_->is_array()) return v_->as_array().size();
    if (v_->is_table()) return v_->as_table().size();
    return 0;
  }
  ValNode element(std::size_t i) const { return ValNode(v_->as_array()[i]); }
  bool header_table() const { return false; }

  // Calls f(key, node) for each entry in ascending key order; stops at the
  // first failure and returns it.
  template <class F>
  Status for_each_entry(F&& f) const {
    for (const auto& [k, v] : v_->as_table()) {
      if (Status st = f(std::string_view(k), ValNode(v)); !st) return st;
    }
    return {};
  }

  TomlError fault(std::string message) const {
    TomlError e;
    e.message = std::move(message);
    return e;
  }

 private:
  const TomlValue* v_;
};

// `e` with `key` put in front of its key path.
inline TomlError with_key(TomlError e, std::string_view key) {
  e.key_path.insert(e.key_path.begin(), std::string(key));
  return e;
}

template <class N>
std::string found_part(const N& n) {
  switch (n.kind()) {
    case Kind::string: return found_string(n.text());
    case Kind::integer: return found_integer(n.integer());
    case Kind::floating: return found_float(n.floating());
    case Kind::boolean: return found_boolean(n.boolean());
    case Kind::array: return std::string(kFoundSequence);
    case Kind::table: break;
  }
  return std::string(kFoundMap);
}

template <class N>
TomlError type_fault(const N& n, std::string_view wanted) {
  return n.fault(invalid_type(found_part(n), wanted));
}

// ---- value rules ----

template <class N>
Read<std::string> read_text(const N& n) {
  if (n.kind() == Kind::string) return n.text();
  return std::unexpected(type_fault(n, "a string"));
}

template <class N>
Read<bool> read_bool(const N& n) {
  if (n.kind() == Kind::boolean) return n.boolean();
  return std::unexpected(type_fault(n, "a boolean"));
}

// An unsigned integer of the named width ("u32", "u64", "usize").
template <class T, class N>
Read<T> read_unsigned(const N& n, std::string_view width) {
  if (n.kind() != Kind::integer) return std::unexpected(type_fault(n, width));
  const std::int64_t v = n.integer();
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
    return std::unexpected(n.fault(invalid_value(found_integer(v), width)));
  }
  return static_cast<T>(v);
}

template <class N, class F>
auto read_list(const N& n, F&& element) -> Read<std::vector<typename decltype(element(n))::value_type>> {
  using T = typename decltype(element(n))::value_type;
  if (n.kind() != Kind::array) return std::unexpected(type_fault(n, "a sequence"));
  std::vector<T> out;
  out.reserve(n.size());
  for (std::size_t i = 0; i < n.size(); ++i) {
    auto r = element(n.element(i));
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

template <class N>
Read<std::vector<std::string>> read_text_list(const N& n) {
  return read_list(n, [](const N& e) { return read_text(e); });
}

// One word of enumeration E: a string holding the word, or a table whose one
// entry is keyed by the word and holds an empty table or array.
template <class E, class N>
Read<E> read_choice(const N& n) {
  const auto unknown = [&](std::string_view word) {
    auto v = variant_from_str<E>(word);
    return v ? Read<E>(*v) : Read<E>(std::unexpected(n.fault(std::move(v.error().text))));
  };
  if (!n.is_datetime() && n.kind() == Kind::string) return unknown(n.text());
  if (n.is_datetime() || n.kind() != Kind::table) {
    if constexpr (N::document) {
      return std::unexpected(n.fault("wanted string or table"));
    } else {
      return std::unexpected(n.fault(invalid_type(kFoundUnitVariant, "string only")));
    }
  }
  if (n.size() == 0) {
    return std::unexpected(n.fault(n.header_table()
                                       ? "expected table with exactly 1 entry, found empty table"
                                       : "wanted exactly 1 element, found 0 elements"));
  }
  if (n.size() > 1) return std::unexpected(n.fault("wanted exactly 1 element, more than 1 element"));
  Read<E> result = std::unexpected(n.fault("wanted exactly 1 element, found 0 elements"));
  (void)n.for_each_entry([&](std::string_view key, const N& value) -> Status {
    result = unknown(key);
    if (!result) return {};
    if (value.is_datetime()) {
      result = std::unexpected(value.fault("expected table, found datetime"));
    } else if (value.kind() == Kind::table) {
      if (value.size() != 0) result = std::unexpected(value.fault("expected empty table"));
    } else if (value.kind() == Kind::array) {
      if (value.size() != 0) result = std::unexpected(value.fault("expected empty array"));
    } else {
      static constexpr std::string_view names[] = {"string", "integer", "float", "boolean"};
      result = std::unexpected(value.fault(
          fmt::format("expected table, found {}", names[static_cast<int>(value.kind())])));
    }
    return {};
  });
  return result;
}

// A table of named entries, each read by `entry`, into a map ordered by name.
template <class N, class F>
auto read_named_map(const N& n, F&& entry)
    -> Read<std::map<std::string, typename decltype(entry(n))::value_type>> {
  using T = typename decltype(entry(n))::value_type;
  if (n.kind() != Kind::table) return std::unexpected(type_fault(n, "a map"));
  std::map<std::string, T> out;
  Status st = n.for_each_entry([&](std::string_view key, const N& value) -> Status {
    auto r = entry(value);
    if (!r) return std::unexpected(with_key(std::move(r.error()), key));
    out.emplace(std::string(key), std::move(*r));
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// Any value, kind for kind. The document route keeps date-times, the value
// route hands them over as their text.
template <class N>
TomlValue read_generic(const N& n) {
  if (n.is_datetime()) {
    if constexpr (N::document) {
      return TomlValue(TomlDatetime{n.datetime_text()});
    } else {
      return TomlValue(n.datetime_text());
    }
  }
  switch (n.kind()) {
    case Kind::string: return TomlValue(n.text());
    case Kind::integer: return TomlValue(n.integer());
    case Kind::floating: return TomlValue(n.floating());
    case Kind::boolean: return TomlValue(n.boolean());
    case Kind::array: {
      TomlValue::Array out;
      for (std::size_t i = 0; i < n.size(); ++i) out.push_back(read_generic(n.element(i)));
      return TomlValue(std::move(out));
    }
    case Kind::table: break;
  }
  TomlValue::Table out;
  (void)n.for_each_entry([&](std::string_view key, const N& value) -> Status {
    out.emplace(std::string(key), read_generic(value));
    return {};
  });
  return TomlValue(std::move(out));
}

template <class N>
Read<std::map<std::string, TomlValue>> read_generic_map(const N& n) {
  return read_named_map(n, [](const N& e) { return Read<TomlValue>(read_generic(e)); });
}

// ---- records ----

// Field table of a record: `name` (the record text of faults), `keys` and
// `required` in field order, and `read(rec, field, node)` storing one field.
template <class Rec>
struct Fields;

template <std::size_t K>
std::optional<std::size_t> find_field(const std::array<std::string_view, K>& keys,
                                      std::string_view key) {
  for (std::size_t i = 0; i < K; ++i) {
    if (keys[i].size() == key.size() && keys[i] == key) return i;
  }
  return std::nullopt;
}

template <class T>
Status store(T& field, Read<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  field = std::move(*r);
  return {};
}
template <class T>
Status store(std::optional<T>& field, Read<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  field = std::move(*r);
  return {};
}

// Reads record Rec from a table (key by key, in the route's order) or from an
// array of its values in field order; anything else is a type fault wanting
// "struct <name>". Defined here, instantiated once per record and route in the
// file of the record's section (see the declarations below).
template <class Rec, class N>
Read<Rec> read_record(const N& n) {
  using F = Fields<Rec>;
  constexpr std::size_t count = F::keys.size();
  Rec rec{};
  if (n.kind() == Kind::table) {
    std::array<bool, count> seen{};
    Status st = n.for_each_entry([&](std::string_view key, const N& value) -> Status {
      const auto field = find_field(F::keys, key);
      if (!field) return {};
      if (seen[*field]) return std::unexpected(n.fault(duplicate_field(key)));
      seen[*field] = true;
      if (Status r = F::read(rec, *field, value); !r) {
        return std::unexpected(with_key(std::move(r.error()), key));
      }
      return {};
    });
    if (!st) return std::unexpected(std::move(st.error()));
    for (std::size_t i = 0; i < count; ++i) {
      if (!seen[i] && F::required[i]) return std::unexpected(n.fault(missing_field(F::keys[i])));
    }
    return rec;
  }
  if (n.kind() == Kind::array) {
    const std::size_t length = n.size();
    for (std::size_t i = 0; i < std::min(length, count); ++i) {
      if (Status r = F::read(rec, i, n.element(i)); !r) return std::unexpected(std::move(r.error()));
    }
    for (std::size_t i = length; i < count; ++i) {
      if (F::required[i]) {
        return std::unexpected(
            n.fault(invalid_length(i, fmt::format("struct {} with {} elements", F::name, count))));
      }
    }
    if (!N::document && length > count) {
      return std::unexpected(n.fault(invalid_length(length, "fewer elements in array")));
    }
    return rec;
  }
  return std::unexpected(type_fault(n, fmt::format("struct {}", F::name)));
}

// Readers instantiated in the section files.
#define KYT_READ_RECORD(Rec)                                          \
  extern template Read<Rec> read_record<Rec, DocNode>(const DocNode&); \
  extern template Read<Rec> read_record<Rec, ValNode>(const ValNode&)
KYT_READ_RECORD(Manifest);
KYT_READ_RECORD(Adapter);
KYT_READ_RECORD(Identity);
KYT_READ_RECORD(Session);
KYT_READ_RECORD(SessionRole);
KYT_READ_RECORD(IdleTranslationBinary);
KYT_READ_RECORD(Shell);
KYT_READ_RECORD(ShellCapability);
KYT_READ_RECORD(Sensory);
KYT_READ_RECORD(Drive);
KYT_READ_RECORD(Tunnel);
KYT_READ_RECORD(Update);
KYT_READ_RECORD(UpdatePost);
KYT_READ_RECORD(DigestSection);
KYT_READ_RECORD(History);
KYT_READ_RECORD(Inject);
KYT_READ_RECORD(Hook);
KYT_READ_RECORD(Hint);
KYT_READ_RECORD(EnvVar);
#undef KYT_READ_RECORD

// The named-entry and list readers of the top-level table.
template <class N>
Read<std::map<std::string, Hook>> read_hooks(const N& n);
template <class N>
Read<std::map<std::string, EnvVar>> read_env(const N& n);
template <class N>
Read<std::vector<Hint>> read_hint_list(const N& n);
template <class N>
Read<ShellCapabilityMap> read_capabilities(const N& n);
template <class N>
Read<std::vector<InjectMethod>> read_inject_methods(const N& n);

#define KYT_INSTANTIATE_READ_RECORD(Rec)                     \
  template Read<Rec> read_record<Rec, DocNode>(const DocNode&); \
  template Read<Rec> read_record<Rec, ValNode>(const ValNode&)

}  // namespace kyt::runtime::toml_read
