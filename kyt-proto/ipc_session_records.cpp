/*
 * Builds the "output" envelope; base64 lets arbitrary bytes, even invalid UTF-8, travel in a JSON
 * string.
 */
#include "kyt-proto/ipc_session_records.h"

#include "kyt-codec/base64.h"

namespace kyt::proto {

Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq, std::span<const std::uint8_t> bytes) {
  return Envelope::make("output", json::to_value(OutputEvent{session_id, seq, base64_encode(bytes)}));
}

}  // namespace kyt::proto
