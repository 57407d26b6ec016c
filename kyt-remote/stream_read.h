#pragma once
// Reading one peer stream through the broker until its answer: the loop the
// stream clients, the serve-probe answer and the brain's stream services
// (the first-line peek and every route it hands the stream to) share.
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

// A stream another node opened, handed to the service that answers it: the
// connection subscribed to it and the bytes received but not yet read, from
// where the connection's reading stopped. A service reads the stream once,
// through this subscription, never again from its first byte.
struct HandedStream {
  daemon::BrokerClient& client;
  std::uint64_t stream_id = 0;
  std::string received;
  bool ended = false;  // the peer finished the stream within `received`
};

// Subscribes `client` to `stream_id` from `from_seq`: the stream handed
// over with nothing read yet. The subscription's send error.
daemon::BrokerResult<HandedStream> subscribe_handed(daemon::BrokerClient& client, std::uint64_t stream_id,
                                                    std::uint64_t from_seq);

// Gives `feed` the bytes already received (one chunk, then cleared), then
// the stream's further chunks as read_stream_answer does, until `feed`
// returns true, the stream ends or `bound` passes.
daemon::BrokerResult<StreamEnd> read_handed_stream(HandedStream& stream, std::optional<std::chrono::milliseconds> bound,
                                                   const std::function<bool(std::string_view chunk)>& feed);

// Writes `bytes` on the stream with no op id and no minter (so the send does
// not wait for the broker's acknowledgement).
daemon::BrokerResult<void> send_on_stream(daemon::BrokerClient& client, std::uint64_t stream_id,
                                          std::string_view bytes, bool finish);

}  // namespace kyt::remote
