/*
 * Reads and writes records and plain enumerations from tables, without knowing their C++ types:
 * the object is a void pointer and each FieldEntry brings the functions that cast it back. Reading
 * enters at decode_record or decode_record_body, which choose between the object form
 * (decode_members) and the array form (decode_elements). Writing walks the same table in order,
 * into an Object or straight to text. Enumerations are read by decode_enum_index, which yields an
 * index into the list of texts. A failed read returns false with the error left in the Decoder,
 * and the target may already be partly filled.
 */
#include "kyt-json/json_record.h"

#include <fmt/format.h>

#include <string>

#include "kyt-json/json_kit_detail.h"

namespace kyt::json::detail {

namespace {

std::string struct_name(const RecordTable& t, bool as_variant) {
  return std::string(as_variant ? "struct variant " : "struct ") + std::string(t.name);
}

// The nouns bring their own leading space: 1 gives "1 element", 4 gives "4 elements".
std::string count_of(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + (n == 1 ? one : many);
}

// Returns -1 for an unknown key. Flattened fields are passed over because make_entry leaves their
// decode pointer null, and the caller calls decode on whatever index it gets.
int find_field(const RecordTable& t, std::string_view key) {
  for (std::size_t i = 0; i < t.fields.size(); ++i)
    if (t.fields[i].presence != Presence::Flatten && t.fields[i].key == key) return static_cast<int>(i);
  return -1;
}

int flatten_field(const RecordTable& t) {
  for (std::size_t i = 0; i < t.fields.size(); ++i)
    if (t.fields[i].presence == Presence::Flatten) return static_cast<int>(i);
  return -1;
}

// Works in four steps whose order decides which error is reported: the members in their given
// order, then a text that broke off, then absent fields in declaration order, and last the
// flattened field with the leftovers.
bool decode_members(const RecordTable& t, MemberList members, const Value& container, Decoder& d, void* obj) {
  const int flat = flatten_field(t);
  std::vector<const Member*> rest;
  // One bit per field: after fields 0 and 2 are read it is 5. RecordSchema allows at most 64
  // fields, which keeps the shifts below in range.
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    const int f = find_field(t, m.key);
    if (f < 0) {
      // Unknown keys are skipped whatever their value, but in text the value
      // still has to be well formed.
      if (d.text_mode() && d.broken(m.value)) return d.fail_syntax();
      // Pointers into the source members are kept, not copies, so the source must outlive the
      // decode_flat call.
      if (flat >= 0) rest.push_back(&m);
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << f;
    // In Value mode a repeated key is decoded again into the same field; the other modes refuse
    // it.
    if ((seen & bit) && d.mode() != Mode::Value) {
      d.fail_unplaced("duplicate field `" + m.key + "`", m.key_end);
      d.place_in_object();
      return false;
    }
    const FieldEntry& e = t.fields[static_cast<std::size_t>(f)];
    if (!e.decode(e.field_def, m.value, d, obj)) {
      d.place_in_object();
      return false;
    }
    seen |= bit;
  }
  // Must come before the absent-field check, or a text cut off early would be reported as a
  // missing field.
  if (d.text_mode() && container.incomplete()) return d.fail_syntax();
  for (std::size_t f = 0; f < t.fields.size(); ++f) {
    const FieldEntry& e = t.fields[f];
    if (e.presence == Presence::Flatten || (seen >> f) & 1) continue;
    if (e.presence == Presence::Required) {
      d.fail_unplaced("missing field `" + std::string(e.key) + "`", before_end(container));
      d.place_in_object();
      return false;
    }
    // For an optional field the fallback is M{}, so an absent key resets the member to none even
    // if the target held something before.
    e.set_default(e.field_def, obj);
  }
  if (flat >= 0) {
    // The members left over were buffered; the flattened union reads them.
    const FieldEntry& e = t.fields[static_cast<std::size_t>(flat)];
    bool ok = false;
    {
      // The leftovers are read in Buffered mode whatever the outer mode is. In text mode each of
      // them has already passed the broken check above.
      Decoder::ModeScope buffered(d, Mode::Buffered);
      ok = e.decode_flat && e.decode_flat(e.field_def, MemberList(rest), container, d, obj);
    }
    if (!ok) {
      d.unplace_at(before_end(container));
      d.place_in_object();
      return false;
    }
  }
  return true;
}

// Matches elements to fields by position. Extensions take no position: with fields a, an
// extension, b, the array holds two elements and b reads elements[1].
bool decode_elements(const RecordTable& t, std::span<const Value> elements, const Value& container, Decoder& d,
                     void* obj, bool as_variant) {
  // A flattened union has no fixed number of positions, so such a record is refused in array form.
  if (flatten_field(t) >= 0) return d.fail_type(container, struct_name(t, as_variant));
  const std::size_t n = elements.size();
  // Extensions have no position: the array form holds the other fields.
  std::size_t nf = 0;
  for (const FieldEntry& e : t.fields)
    if (e.presence != Presence::Extension) ++nf;
  std::size_t i = 0;
  for (const FieldEntry& e : t.fields) {
    if (e.presence == Presence::Extension) {
      e.set_default(e.field_def, obj);
      continue;
    }
    const std::size_t at = i++;
    if (at < n) {
      if (!e.decode(e.field_def, elements[at], d, obj)) {
        d.place_in_array();
        return false;
      }
      continue;
    }
    // Checked before defaults are given, so a cut-off array is a syntax error and not a short one.
    if (d.text_mode() && container.incomplete()) return d.fail_syntax();
    if (e.presence == Presence::Defaulted) {
      e.set_default(e.field_def, obj);
      continue;
    }
    // An optional field also ends here when its element is absent. With the four fields of Seed,
    // `[7]` gives "invalid length 1, expected struct Seed with 4 elements". The length is the
    // position of the absent field, which is more than n if defaulted fields were passed first.
    d.fail_unplaced("invalid length " + std::to_string(at) + ", expected " + struct_name(t, as_variant) + " with " +
                        count_of(nf, " element", " elements"),
                    before_end(container));
    d.place_in_array();
    return false;
  }
  // Text mode points at the first surplus element, and does so even if the text breaks off further
  // on, since this comes before the last incomplete check.
  if (n > nf) {
    switch (d.mode()) {
      case Mode::Text: return d.fail_peek("trailing characters", elements[nf].begin());
      case Mode::Value:
        return d.fail_unplaced("invalid length " + std::to_string(n) + ", expected fewer elements in array", 0);
      case Mode::Buffered:
        return d.fail_unplaced(
            "invalid length " + std::to_string(n) + ", expected " + count_of(nf, " element", " elements") +
                " in sequence",
            0);
    }
  }
  if (d.text_mode() && container.incomplete()) return d.fail_syntax();
  return true;
}

}  // namespace

bool decode_record(const RecordTable& t, const Value& v, Decoder& d, void* obj, bool as_variant) {
  if (v.is_object()) return decode_members(t, MemberList(v.as_object()), v, d, obj);
  if (v.is_array()) return decode_elements(t, v.as_array(), v, d, obj, as_variant);
  return d.fail_type(v, struct_name(t, as_variant));
}

// Takes a body the caller has already picked out, so the members may be just part of an object.
// The container is still needed, and must not be null, for the incomplete check and error
// positions.
bool decode_record_body(const RecordTable& t, const RecordBody& body, Decoder& d, void* obj, bool as_variant) {
  if (body.is_object) return decode_members(t, body.members, *body.container, d, obj);
  return decode_elements(t, body.elements, *body.container, d, obj, as_variant);
}

// Appends to `out` and leaves its present members alone. A flattened field may add several
// members, so the count can exceed the number of fields.
void encode_record(const RecordTable& t, const void* obj, Object& out) {
  for (const FieldEntry& e : t.fields) {
    if (e.skip(e.field_def, obj) || !e.encode) continue;
    e.encode(e.field_def, obj, out);
  }
}

// Has to keep the order and skip rule of encode_record, as both must give the same object. The one
// frame is passed to every field, so flattened members land in this object and not in a nested
// one.
void write_record(const RecordTable& t, const void* obj, TextSink& s) {
  TextSink::Frame f = s.open('{');
  for (const FieldEntry& e : t.fields) {
    if (e.skip(e.field_def, obj) || !e.write) continue;
    e.write(e.field_def, obj, s, f);
  }
  s.close(f, '}');
}

std::string expected_variants(std::span<const std::string_view> texts) {
  auto quoted = [](std::string_view s) { return fmt::format("`{}`", s); };
  switch (texts.size()) {
    case 0: return "there are no variants";
    case 1: return quoted(texts[0]);
    case 2: return quoted(texts[0]) + " or " + quoted(texts[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += quoted(texts[i]);
      }
      return out;
    }
  }
}

// Compares byte for byte and takes the first match; `index` is left untouched when nothing
// matches.
bool find_variant(std::span<const std::string_view> texts, std::string_view found, std::size_t& index) {
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == found) {
      index = i;
      return true;
    }
  return false;
}

std::string unknown_variant_message(std::span<const std::string_view> texts, std::string_view found) {
  return "unknown variant `" + std::string(found) + "`, expected " + expected_variants(texts);
}

bool text_enum_other_kind(const Value& v, Decoder& d) {
  // Text mode: reading an enumeration from anything but a string or an object.
  const std::string_view text = d.text();
  // A hole at the end of the text, or where a string or object began, is an enumeration that broke
  // off, so its own syntax error is the right one. Any other value, such as 7, gets "expected
  // value".
  if (v.is_invalid() && (v.begin() >= text.size() || text[v.begin()] == '"' || text[v.begin()] == '{'))
    return d.fail_syntax();
  return d.fail_peek("expected value", v.begin());
}

bool text_enum_close(const Value& content, Decoder& d) {
  // Text mode: after the single member of an enumeration object, its "}".
  const std::string_view text = d.text();
  // This is also where a second member is refused: in `{"broker":null,"x":1}` the byte found is
  // the comma, not the brace.
  const std::size_t q = skip_white_space(text, content.end());
  if (q < text.size() && text[q] == '}') return true;
  if (q >= text.size()) return d.fail_peek("EOF while parsing an object", q);
  return d.fail_peek("expected value", q);
}

bool unit_content(const Value& content, Decoder& d) {
  if (content.is_null()) return true;
  if (d.mode() == Mode::Buffered && content.is_object() && content.as_object().empty()) return true;
  return d.fail_type(content, "unit");
}

// Returns the member that names the variant, pointing into `v`, or null with the error already
// set. In text mode the first member alone is looked at, and text_enum_close deals with what
// follows; the other modes require exactly one member up front.
const Member* enum_object_member(std::span<const std::string_view> texts, const Value& v, Decoder& d,
                                 std::size_t& index) {
  const Object& o = v.as_object();
  if (d.text_mode()) {
    if (o.empty()) {
      (void)(v.incomplete() ? d.fail_syntax() : d.fail_peek("expected value", before_end(v)));
      return nullptr;
    }
  } else if (o.size() != 1) {
    (void)d.fail_value(v, "map with a single key");
    return nullptr;
  }
  const Member& m = o.front();
  if (find_variant(texts, m.key, index)) return &m;
  // key_end is one past the closing quote, so the error points at the quote itself: offset 8 in
  // `{"broker":null}` if that name is unknown.
  if (d.text_mode()) (void)d.fail_peek(unknown_variant_message(texts, m.key), m.key_end - 1);
  else (void)d.fail_message(v, unknown_variant_message(texts, m.key));
  return nullptr;
}

// Accepts the bare string or an object with one unit member: with the texts broker and brain,
// `"brain"` and `{"brain":null}` both give index 1.
bool decode_enum_index(std::span<const std::string_view> texts, const Value& v, Decoder& d, std::size_t& index) {
  if (v.is_string()) {
    if (find_variant(texts, v.as_string(), index)) return true;
    return d.fail_message(v, unknown_variant_message(texts, v.as_string()));
  }
  if (v.is_object()) {
    const Member* m = enum_object_member(texts, v, d, index);
    if (m == nullptr || !unit_content(m->value, d)) return false;
    // Outside text mode the member count was already checked, so there is no closing brace to look
    // for.
    return !d.text_mode() || text_enum_close(m->value, d);
  }
  if (d.text_mode()) return text_enum_other_kind(v, d);
  return d.fail_type(v, "string or map");
}

}  // namespace kyt::json::detail
