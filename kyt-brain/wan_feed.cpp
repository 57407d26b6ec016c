#include "kyt-brain/wan_feed.h"

#include <fmt/format.h>

#include <span>
#include <variant>

#include "kyt-json/ndjson.h"

namespace kyt::brain {

std::expected<std::string, daemon::BrokerError> serve_wan_feed(daemon::BrokerClient& client, std::uint64_t stream_id,
                                                               std::string_view peer_hex,
                                                               const WanDeliveryContext& context) {
  if (auto subscribed = client.net_stream_subscribe(stream_id, 0); !subscribed)
    return std::unexpected(subscribed.error());
  json::NdjsonReader<wire::WanMessage> reader;
  bool replied = false;
  std::uint64_t count = 0;
  for (;;) {
    auto event = client.read_event();
    if (!event) return std::unexpected(event.error());
    if (auto* data = std::get_if<daemon::StreamDataFrame>(&*event)) {
      if (data->stream_id != stream_id) continue;
      const std::string_view bytes(reinterpret_cast<const char*>(data->data.data()), data->data.size());
      for (const wire::WanMessage& message : reader.feed(bytes)) {
        const WanDelivery delivery = deliver_wan_message(message, peer_hex, context);
        ++count;
        if (replied) continue;
        const std::string line = json::ndjson_encode(wire::WanReply{std::string(wan_delivery_word(delivery))});
        // A lost reply loses nothing: the message is delivered and its id
        // remembered, so a resend is answered "duplicate".
        (void)client.net_stream_send(
            stream_id, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()), std::nullopt, true);
        replied = true;
      }
    } else if (auto* eof = std::get_if<proto::NetStreamEof>(&*event)) {
      if (eof->stream_id != stream_id) continue;
      return fmt::format("wan feed: {} record(s)", count);
    } else if (auto* error = std::get_if<proto::ErrorEvent>(&*event)) {
      return std::unexpected(daemon::BrokerError{proto::IpcErrc::Io, error->message, 0});
    }
  }
}

}  // namespace kyt::brain
