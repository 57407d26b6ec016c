#pragma once
// Reading one peer stream through the broker until its answer: the loop the
// stream clients, the serve-probe answer and the brain's stream services
// (the first-line peek, the message feed) share.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-ipc/broker_client.h"

namespace kyt::remote {

// How the reading ended (errors apart).
enum class StreamEnd {
  Settled,   // `feed` took its answer
  Eof,       // the peer finished the stream first
  TimedOut,  // the bound passed first
};

// Reads broker events until `feed`, given each data chunk of `stream_id` in
// order, returns true; the end of that stream or the bound passing end it
// too (the bound is honoured by reader clients; a client over a stream with
// a read deadline times out at that deadline instead). An "error" event fails with its message, a read failure with its
// error. Events of other streams and other kinds are dropped. Without a
// bound the wait has no end of its own.
daemon::BrokerResult<StreamEnd> read_stream_answer(daemon::BrokerClient& client, std::uint64_t stream_id,
                                                   std::optional<std::chrono::milliseconds> bound,
                                                   const std::function<bool(std::string_view chunk)>& feed);

// Writes `bytes` on the stream with no op id and no minter (so the send does
// not wait for the broker's acknowledgement).
daemon::BrokerResult<void> send_on_stream(daemon::BrokerClient& client, std::uint64_t stream_id,
                                          std::string_view bytes, bool finish);

}  // namespace kyt::remote
