#pragma once
// The records of a remote message and of a remote endpoint event.
//
// WanMessage and WanReply carry no tag: a message stream is known by the
// keys "target" and "op_id" of its first line. Both read as an object (keys
// in any order, unknown keys skipped, every field required and given once,
// texts only) or as an array of the field texts in order, exactly as many
// as there are fields. WanMessage's "origin" is an extension: an object key
// only, written only when set, never a position of the array.
//
// RestRecord is tagged by "kind": "request" (endpoint, event, op_id) asks
// the serving node to move an endpoint through "wake" or "suspend"; "reply"
// (outcome, detail) answers it: "edge" with "<before>-><after>", "no_edge"
// with an empty detail, or "fail" with the error text.
#include <optional>
#include <string>
#include <variant>

#include "kyt-json/json_union.h"

namespace kyt::wire {

struct WanMessage {
  std::string target;  // endpoint id on the receiving node
  std::string from;    // the sender's address
  std::string body;
  std::string op_id;  // unique per message; a repeat is answered "duplicate"
  // Set only when the sending node sends on a message that another node's
  // send stored there: the nodes it came through before the sending node,
  // oldest first, as comma-separated ids in hex, whose access is checked as
  // well as the sending node's. Left out when none; older nodes skip it.
  std::optional<std::string> origin;
  bool operator==(const WanMessage&) const = default;
};

inline auto json_schema(json::For<WanMessage>) {
  return json::record("WanMessage", json::req("target", &WanMessage::target), json::req("from", &WanMessage::from),
                      json::req("body", &WanMessage::body), json::req("op_id", &WanMessage::op_id),
                      json::ext("origin", &WanMessage::origin));
}

// "delivered", "spooled", "duplicate", "refused" or "no_perch"; the sender
// treats any other text as unrecognised.
struct WanReply {
  std::string outcome;
  bool operator==(const WanReply&) const = default;
};

inline auto json_schema(json::For<WanReply>) {
  return json::record("WanReply", json::req("outcome", &WanReply::outcome));
}

struct RestRequest {
  std::string endpoint;
  std::string event;  // "wake" or "suspend"
  std::string op_id;
  bool operator==(const RestRequest&) const = default;
};
struct RestReply {
  std::string outcome;  // "edge", "no_edge" or "fail"
  std::string detail;   // always written, also when empty
  bool operator==(const RestReply&) const = default;
};

inline auto json_schema(json::For<RestRequest>) {
  return json::record("RestRecord::Request", json::req("endpoint", &RestRequest::endpoint),
                      json::req("event", &RestRequest::event), json::req("op_id", &RestRequest::op_id));
}
inline auto json_schema(json::For<RestReply>) {
  return json::record("RestRecord::Reply", json::req("outcome", &RestReply::outcome),
                      json::req("detail", &RestReply::detail));
}

struct RestRecord : std::variant<RestRequest, RestReply> {
  using variant::variant;
};

inline auto json_schema(json::For<RestRecord>) {
  return json::tagged<RestRecord>("RestRecord", "kind", {"request", "reply"});
}

}  // namespace kyt::wire
