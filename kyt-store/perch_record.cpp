/*
 * Turns perch records into JSON text and back, and maps rest states to their words. The key layout
 * comes from json_schema in the header, so serialize and deserialize only hand the record to the
 * JSON reader and writer, which use the PidValue codec for the pid key. That codec keeps the form
 * it read, number or text, so a rewritten record carries the same form.
 */
#include "kyt-store/perch_record.h"

#include <limits>

namespace kyt::json {

bool Codec<store::PidValue>::decode(const Value& v, Decoder& d, store::PidValue& out) {
  // Tested first so that malformed JSON is reported as a syntax error and not as a pid of the
  // wrong type.
  if (d.broken(v)) return d.fail_syntax();
  // The range test makes the cast lossless: 4294967295 is kept, while 4294967296 falls through to
  // the failure, as do negative and fractional numbers.
  if (v.kind() == Value::Kind::Unsigned && v.as_u64() <= std::numeric_limits<std::uint32_t>::max()) {
    out.value = static_cast<std::uint32_t>(v.as_u64());
    return true;
  }
  if (v.is_string()) {
    out.value = v.as_string();
    return true;
  }
  return d.fail_after(v, "data did not match any variant of untagged enum PidValue");
}

Value Codec<store::PidValue>::encode(const store::PidValue& x) {
  if (const auto* n = std::get_if<std::uint32_t>(&x.value)) return Value(*n);
  return Value(std::get<std::string>(x.value));
}

}  // namespace kyt::json

namespace kyt::store {

std::optional<std::uint32_t> PidValue::number() const {
  if (const auto* n = std::get_if<std::uint32_t>(&value)) return *n;
  return std::nullopt;
}

std::string_view rest_state_text(RestState s) {
  switch (s) {
    case RestState::Active: return "active";
    case RestState::Dormant: return "dormant";
    case RestState::Suspended: return "suspended";
  }
  // Reached only by a value outside the enum.
  return "active";
}

std::optional<RestState> parse_rest_state(std::string_view text) {
  if (text == "active") return RestState::Active;
  if (text == "dormant") return RestState::Dormant;
  if (text == "suspended") return RestState::Suspended;
  return std::nullopt;
}

InfoJson InfoJson::new_record(std::string id, std::string started, std::uint32_t pid,
                              std::string session_id, std::string state) {
  InfoJson r;
  r.id = std::move(id);
  r.started = std::move(started);
  r.pid.value = pid;
  r.session_id = std::move(session_id);
  r.state = std::move(state);
  return r;
}

std::string InfoJson::serialize() const { return json::to_string(*this); }

std::expected<InfoJson, std::string> InfoJson::deserialize(std::string_view text) {
  auto r = json::from_str<InfoJson>(text);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

}  // namespace kyt::store
