#pragma once
// One more connection for an exchange with another node that got no
// answer: a peer whose daemon was killed leaves a connection that looks
// live until the transport hears that nothing listens on its port (or the
// restarted daemon resets it); the stream opened on it ends unanswered. A
// dial made then finds that connection gone and makes a new one to the
// daemon that serves the port now.
#include <cstdint>
#include <optional>

#include "kyt-ipc/broker_client.h"
#include "kyt-json/json_value.h"

namespace kyt::remote {

// Dials `addr` after an exchange on `used` got no answer. Returns the new
// connection when the dial gives another one than `used` (that one is
// gone), nullopt when it finds `used` alive (the peer itself ended the
// stream: asking again would ask the same daemon twice), and the dial's
// error when it fails.
daemon::BrokerResult<std::optional<std::uint64_t>> redial_for_retry(daemon::BrokerClient& client,
                                                                    const json::Value& addr, std::uint64_t used);

}  // namespace kyt::remote
