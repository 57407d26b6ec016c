#pragma once
// The receiving end of a stream on which another node sends messages to this
// node's endpoints: every message line is delivered locally, and the first
// one is answered with its outcome word, which also finishes this node's
// half of the stream.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kyt-brain/wan_delivery.h"
#include "kyt-ipc/broker_client.h"

namespace kyt::brain {

// Serves stream `stream_id` opened by node `peer_hex` on `client` (a fresh
// connection without subscriptions) until the peer finishes it. Returns
// "wan feed: <n> record(s)", n being the messages handed to delivery, or the
// error that ended it (messages delivered before it stay delivered).
std::expected<std::string, daemon::BrokerError> serve_wan_feed(daemon::BrokerClient& client, std::uint64_t stream_id,
                                                               std::string_view peer_hex,
                                                               const WanDeliveryContext& context);

}  // namespace kyt::brain
