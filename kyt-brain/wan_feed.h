#pragma once
// The receiving end of a stream on which another node sends messages to this
// node's endpoints: every message line is delivered locally, and the first
// one is answered with its outcome word, which also finishes this node's
// half of the stream.
#include <expected>
#include <string>
#include <string_view>

#include "kyt-brain/stream_dispatcher.h"
#include "kyt-brain/wan_delivery.h"

namespace kyt::brain {

// Serves `stream`, opened by node `peer_hex` and handed over with what was
// already read of it, until the peer finishes it. Returns "wan feed: <n>
// record(s)", n being the messages handed to delivery, or the error that
// ended it (messages delivered before it stay delivered).
std::expected<std::string, daemon::BrokerError> serve_wan_feed(HandedStream& stream, std::string_view peer_hex,
                                                               const WanDeliveryContext& context);

}  // namespace kyt::brain
