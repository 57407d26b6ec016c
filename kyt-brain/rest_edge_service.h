#pragma once
// Answers another node's request to wake or suspend an endpoint hosted on
// this node: one RestRecord request read from the stream, the lifecycle
// transition applied, one reply written (none to a peer the endpoint's
// access list refuses).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kyt-brain/stream_dispatcher.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-json/json_value.h"

namespace kyt::brain {

// What answering one rest request came to.
struct RestServeResult {
  enum class Kind {
    Refused,     // the access list does not admit the peer; no reply
    Edge,        // the rest state changed; text: "<before>-><after>"
    NoEdge,      // nothing changed
    Failed,      // the transition failed; text: its error
    BadRequest,  // no request, or an unknown event word; text says which
  };
  Kind kind = Kind::Refused;
  std::string text;
  bool operator==(const RestServeResult&) const = default;
};

// `Refused`, `Edge("...")`, `NoEdge`, `Failed("...")` or `BadRequest("...")`,
// texts as escaped literals.
std::string rest_serve_debug(const RestServeResult& result);

// Serves the handed rest stream opened by node `peer_hex`: reads on up to
// the first request, answers it with the finish flag set and returns what
// happened; a broker or read failure, a broker "error" event or a failed
// answer is the error text (a transition already applied stays applied).
std::expected<RestServeResult, std::string> serve_rest_request(HandedStream& stream, std::string_view peer_hex);

// The dispatcher's Rest route: Served with the result's debug form.
StreamOutcome serve_rest_route(HandedStream& stream, const ServeInput& input, const json::Value& first);

}  // namespace kyt::brain
