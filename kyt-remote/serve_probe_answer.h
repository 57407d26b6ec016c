#pragma once
// Answering a peer's question whether this node serves a subnet, on the
// stream the peer opened.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "kyt-ipc/broker_client.h"
#include "kyt-remote/stream_read.h"

namespace kyt::remote {

// True when `subnet` is in identity/subnet.json and not detached in
// identity/attachment.json.
bool serves_subnet(std::string_view subnet);

// The probed subnet and the answer given.
struct ServeProbeAnswered {
  std::string subnet;
  bool serving = false;
  bool operator==(const ServeProbeAnswered&) const = default;
};

struct ServeProbeError {
  enum class Kind { BadRequest, Io };
  Kind kind = Kind::Io;
  std::string text;  // BadRequest: "stream ended before a request"
  bool operator==(const ServeProbeError&) const = default;
};

// Whether this node serves subnet `subnet` to node `peer_hex`.
using ServesSubnetTo = std::function<bool(std::string_view subnet, std::string_view peer_hex)>;

// serves_subnet, and `peer_hex` a member of the subnet without tombstone in
// identity/roster.json; the three files read at each call.
bool serves_subnet_to(std::string_view subnet, std::string_view peer_hex);

// Reads the handed peer-opened stream on from where its handing over
// stopped, takes the first probe request and answers it with one reply line (finish set). The answer
// is `serves(subnet, peer_node_hex)` (serves_subnet_to when unset), true
// only when this node serves the subnet and the peer is a member of it, so
// a peer learns nothing about subnets it does not belong to. A stream that
// ends first is finished from this side with no data and reported as
// BadRequest.
std::expected<ServeProbeAnswered, ServeProbeError> answer_serve_probe(HandedStream& stream,
                                                                     std::string_view peer_node_hex,
                                                                     const ServesSubnetTo& serves = {});

}  // namespace kyt::remote
