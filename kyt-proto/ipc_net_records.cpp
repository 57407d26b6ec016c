/*
 * Wraps one chunk of raw stream bytes, base64-encoded, in an envelope with a NetStreamData
 * payload.
 */
#include "kyt-proto/ipc_net_records.h"

#include "kyt-codec/base64.h"

namespace kyt::proto {

Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq, std::span<const std::uint8_t> bytes) {
  return Envelope::make("net-stream-data", json::to_value(NetStreamData{stream_id, seq, base64_encode(bytes)}));
}

}  // namespace kyt::proto
