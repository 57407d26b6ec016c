/*
 * Turns the broker's event queue into the bytes of one stream, passed chunk by chunk to a callback
 * that says when it has its answer. Subscribing comes first and yields the handed stream's state;
 * reading then drains the bytes already held before it waits for new events. That state carries
 * the leftover bytes and the end mark from one read to the next.
 */
#include "kyt-remote/stream_read.h"

#include <utility>
#include <variant>

namespace kyt::remote {

using daemon::BrokerError;
using daemon::BrokerResult;

BrokerResult<StreamEnd> read_stream_answer(daemon::BrokerClient& client, std::uint64_t stream_id,
                                           std::optional<std::chrono::milliseconds> bound,
                                           const std::function<bool(std::string_view chunk)>& feed) {
  // Fixed once before the loop, so dropped events don't extend the wait: with a bound of 500 ms,
  // an event of another stream at 400 ms leaves 100 ms.
  std::optional<daemon::SteadyTime> deadline;
  if (bound) deadline = std::chrono::steady_clock::now() + *bound;
  for (;;) {
    auto event = client.read_event(deadline);
    if (!event) {
      // The bound of a reader client, or the read deadline of the client's
      // own stream: either way no answer came in time.
      if (event.error().kind == proto::IpcErrc::TimedOut) return StreamEnd::TimedOut;
      return std::unexpected(std::move(event.error()));
    }
    if (auto* data = std::get_if<daemon::StreamDataFrame>(&*event); data && data->stream_id == stream_id) {
      std::string_view chunk(reinterpret_cast<const char*>(data->data.data()), data->data.size());
      if (feed(chunk)) return StreamEnd::Settled;
    } else if (auto* eof = std::get_if<proto::NetStreamEof>(&*event); eof && eof->stream_id == stream_id) {
      // Chunks already fed stay fed; Eof only says that `feed` never returned true for them.
      return StreamEnd::Eof;
    } else if (auto* err = std::get_if<proto::ErrorEvent>(&*event)) {
      return std::unexpected(BrokerError{proto::IpcErrc::Io, err->message, 0});
    }
  }
}

BrokerResult<HandedStream> subscribe_handed(daemon::BrokerClient& client, std::uint64_t stream_id,
                                            std::uint64_t from_seq) {
  if (auto subscribed = client.net_stream_subscribe(stream_id, from_seq); !subscribed)
    return std::unexpected(std::move(subscribed.error()));
  return HandedStream{client, stream_id, {}, false};
}

BrokerResult<StreamEnd> read_handed_stream(HandedStream& stream, std::optional<std::chrono::milliseconds> bound,
                                           const std::function<bool(std::string_view chunk)>& feed) {
  if (!stream.received.empty()) {
    // Emptied before `feed` runs, so a later read can't deliver the same bytes twice.
    const std::string received = std::exchange(stream.received, {});
    if (feed(received)) return StreamEnd::Settled;
  }
  if (stream.ended) return StreamEnd::Eof;
  auto end = read_stream_answer(stream.client, stream.stream_id, bound, feed);
  // The end event is consumed by now; without this mark a later read would wait for one that has
  // already gone by.
  if (end && *end == StreamEnd::Eof) stream.ended = true;
  return end;
}

BrokerResult<void> send_on_stream(daemon::BrokerClient& client, std::uint64_t stream_id, std::string_view bytes,
                                  bool finish) {
  std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto sent = client.net_stream_send(stream_id, span, std::nullopt, finish);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

}  // namespace kyt::remote
