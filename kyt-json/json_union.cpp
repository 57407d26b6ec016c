#include "kyt-json/json_union.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kyt-json/json_kit_detail.h"

namespace kyt::json::detail {

void schema_fault(const char* what, std::string_view name) {
  std::fprintf(stderr, "broken JSON schema %.*s: %s\n", static_cast<int>(name.size()), name.data(), what);
  std::abort();
}

namespace {

// Reads the tag value; sets `index` to the variant it names.
bool read_tag(const TaggedTable& t, const Value& tag, Decoder& d, std::size_t& index) {
  if (tag.is_string()) {
    if (find_variant(t.tags, tag.as_string(), index)) return true;
    return d.fail_message(tag, unknown_variant_message(t.tags, tag.as_string()));
  }
  // A buffered tag may give the variant's position instead of its text.
  if (tag.kind() == Value::Kind::Unsigned && !d.text_mode()) {
    if (tag.as_u64() < t.tags.size()) {
      index = static_cast<std::size_t>(tag.as_u64());
      return true;
    }
    return d.fail_value(tag, "variant index 0 <= i < " + std::to_string(t.tags.size()));
  }
  return d.fail_type(tag, "variant identifier");
}

// Reads the variant's fields from the buffered members or elements.
bool run_variant(const TaggedTable& t, std::size_t index, const RecordBody& body, const Value& container, Decoder& d,
                 void* out) {
  bool ok = false;
  {
    Decoder::ModeScope buffered(d, Mode::Buffered);
    ok = t.decode_alt[index](body, d, out);
  }
  if (!ok) d.unplace_at(container.end());
  return ok;
}

bool scan_members(const TaggedTable& t, MemberList members, const Value& container, Decoder& d, void* out) {
  const Member* tag = nullptr;
  std::size_t index = 0;
  std::vector<const Member*> rest;
  rest.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    if (m.key == t.tag_key) {
      if (tag) {
        d.fail_unplaced("duplicate field `" + std::string(t.tag_key) + "`", m.key_end);
        d.place_in_object();
        return false;
      }
      tag = &m;
      if (!read_tag(t, m.value, d, index)) {
        d.place_in_object();
        return false;
      }
      continue;
    }
    if (d.text_mode() && d.broken(m.value)) return d.fail_syntax();
    rest.push_back(&m);
  }
  if (d.text_mode() && container.incomplete()) return d.fail_syntax();
  if (!tag) {
    d.fail_unplaced("missing field `" + std::string(t.tag_key) + "`", before_end(container));
    d.place_in_object();
    return false;
  }
  RecordBody body{&container, true, MemberList(rest), {}};
  return run_variant(t, index, body, container, d, out);
}

bool scan_elements(const TaggedTable& t, const Value& v, Decoder& d, void* out) {
  const Array& a = v.as_array();
  if (a.empty()) {
    if (d.text_mode() && v.incomplete()) return d.fail_syntax();
    d.fail_unplaced("missing field `" + std::string(t.tag_key) + "`", before_end(v));
    d.place_in_array();
    return false;
  }
  std::size_t index = 0;
  if (!read_tag(t, a[0], d, index)) {
    d.place_in_array();
    return false;
  }
  if (d.text_mode()) {
    for (std::size_t i = 1; i < a.size(); ++i)
      if (d.broken(a[i])) return d.fail_syntax();
    if (v.incomplete()) return d.fail_syntax();
  }
  RecordBody body{&v, false, MemberList(), std::span<const Value>(a).subspan(1)};
  return run_variant(t, index, body, v, d, out);
}

bool external_content(const ExternalTable& t, std::size_t index, const Value& content, Decoder& d, void* out) {
  switch (t.shapes[index]) {
    case VariantShape::Unit:
      if (!unit_content(content, d)) return false;
      return t.decode_alt[index](nullptr, d, out);
    case VariantShape::Newtype: return t.decode_alt[index](&content, d, out);
    case VariantShape::Struct:
      if (d.text_mode() || content.is_object() || (content.is_array() && d.mode() == Mode::Buffered))
        return t.decode_alt[index](&content, d, out);
      return d.fail_type(content, "struct variant");
  }
  return false;
}

}  // namespace

bool decode_tagged(const TaggedTable& t, const Value& v, Decoder& d, void* out) {
  if (v.is_object()) return scan_members(t, MemberList(v.as_object()), v, d, out);
  if (v.is_array()) return scan_elements(t, v, d, out);
  return d.fail_type(v, "internally tagged enum " + std::string(t.name));
}

bool decode_tagged_members(const TaggedTable& t, MemberList members, const Value& container, Decoder& d,
                           void* out) {
  return scan_members(t, members, container, d, out);
}

bool decode_external(const ExternalTable& t, const Value& v, Decoder& d, void* out) {
  std::size_t index = 0;
  if (v.is_string()) {
    if (!find_variant(t.names, v.as_string(), index))
      return d.fail_message(v, unknown_variant_message(t.names, v.as_string()));
    switch (t.shapes[index]) {
      case VariantShape::Unit: return t.decode_alt[index](nullptr, d, out);
      case VariantShape::Newtype:
        return d.fail_unplaced("invalid type: unit variant, expected newtype variant", v.end());
      case VariantShape::Struct:
        return d.fail_unplaced("invalid type: unit variant, expected struct variant", v.end());
    }
    return false;
  }
  if (v.is_object()) {
    const Member* m = enum_object_member(t.names, v, d, index);
    if (m == nullptr || !external_content(t, index, m->value, d, out)) return false;
    return !d.text_mode() || text_enum_close(m->value, d);
  }
  if (d.text_mode()) return text_enum_other_kind(v, d);
  return d.fail_type(v, "string or map");
}

bool decode_untagged(const UntaggedTable& t, const Value& v, Decoder& d, void* out) {
  if (d.text_mode() && d.broken(v)) return d.fail_syntax();
  for (const auto& attempt : t.try_alt) {
    Decoder trial = d.trial();
    if (attempt(v, trial, out)) return true;
  }
  return d.fail_unplaced("data did not match any variant of untagged enum " + std::string(t.name), v.end());
}

}  // namespace kyt::json::detail
