#include "kyt-brain/wan_feed.h"

#include <fmt/format.h>

#include "kyt-json/ndjson.h"
#include "kyt-remote/stream_read.h"

namespace kyt::brain {

std::expected<std::string, daemon::BrokerError> serve_wan_feed(HandedStream& stream, std::string_view peer_hex,
                                                               const WanDeliveryContext& context) {
  json::NdjsonReader<wire::WanMessage> reader;
  bool replied = false;
  std::uint64_t count = 0;
  // Read to the end of the stream: the feed never settles it.
  auto end = read_handed_stream(stream, std::nullopt, [&](std::string_view bytes) {
    for (const wire::WanMessage& message : reader.feed(bytes)) {
      const WanDelivery delivery = deliver_wan_message(message, peer_hex, context);
      ++count;
      if (replied) continue;
      // A lost reply loses nothing: the message is delivered and its id
      // remembered, so a resend is answered "duplicate".
      (void)remote::send_on_stream(stream.client, stream.stream_id,
                                   json::ndjson_encode(wire::WanReply{std::string(wan_delivery_word(delivery))}), true);
      replied = true;
    }
    return false;
  });
  if (!end) return std::unexpected(std::move(end.error()));
  return fmt::format("wan feed: {} record(s)", count);
}

}  // namespace kyt::brain
