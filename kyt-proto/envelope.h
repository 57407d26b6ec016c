#pragma once
// The body of every local IPC frame: a protocol version, the kind of the
// message and its payload, any JSON value.
//
// Written compactly with the keys protocol_version, kind, payload in this
// order. Read from the frame's JSON text: object (any key order, unknown keys
// skipped, a repeated known key refused with "duplicate field `x`") or the
// array [version, kind] / [version, kind, payload]; an absent payload is
// null. Errors end in " at line L column C".
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kyt-json/json_record.h"

namespace kyt::proto {

inline constexpr std::uint32_t kIpcProtocolVersion = 1;

struct Envelope {
  std::uint32_t protocol_version = kIpcProtocolVersion;
  std::string kind;
  json::Value payload;

  // An envelope of the current protocol version.
  static Envelope make(std::string kind, json::Value payload = {});

  // The compact JSON text of the envelope.
  std::string serialize() const;
  // The envelope held in `body`, or the decode error (with its position).
  static std::expected<Envelope, json::Error> deserialize(std::string_view body);
};

inline auto json_schema(json::For<Envelope>) {
  return json::record("Envelope", json::req("protocol_version", &Envelope::protocol_version),
                      json::req("kind", &Envelope::kind), json::def("payload", &Envelope::payload));
}

}  // namespace kyt::proto
