#include "kyt-proto/envelope.h"

#include <string>

namespace kyt::proto {

Envelope Envelope::make(std::string kind, json::Value payload) {
  return Envelope{kIpcProtocolVersion, std::move(kind), std::move(payload)};
}

std::string Envelope::serialize() const {
  // Written by hand rather than through the schema so that a large payload
  // is not copied into a temporary value first.
  std::string out;
  out.reserve(128);
  out += "{\"protocol_version\":";
  out += std::to_string(protocol_version);
  out += ",\"kind\":";
  json::write_string(out, kind);
  out += ",\"payload\":";
  json::write_compact(out, payload);
  out += '}';
  return out;
}

std::expected<Envelope, json::Error> Envelope::deserialize(std::string_view body) {
  return json::from_str<Envelope>(body);
}

}  // namespace kyt::proto
