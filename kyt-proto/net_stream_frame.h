#pragma once
// The IPC frame body of a "net-stream-data" event, written in one piece:
// the network host sends one per received chunk, so the chunk's base64 text
// goes straight into the body instead of through a value tree.
#include <cstdint>
#include <span>
#include <string>

namespace kyt::proto {

// The same bytes as net_stream_data_envelope(stream_id, seq, bytes).serialize().
std::string net_stream_data_body(std::uint64_t stream_id, std::uint64_t seq, std::span<const std::uint8_t> bytes);

}  // namespace kyt::proto
