#pragma once
// The IPC frame: a 4-byte big-endian body length, then the body, the JSON
// text of one Envelope. Bodies of at most 16 MiB (16,777,216 bytes) are
// accepted, on reading and on writing.
//
// Connections are read by one thread each; a connection written by several
// threads needs one lock held across each whole frame.
#include <cstdint>
#include <string>
#include <string_view>

#include "kyt-json/json_codec.h"
#include "kyt-platform/local_socket.h"
#include "kyt-proto/envelope.h"
#include "kyt-proto/ipc_error.h"

namespace kyt::proto {

inline constexpr std::uint32_t kMaxFrameLen = 16u * 1024u * 1024u;

// Reads one frame body. Errors: the stream's own (UnexpectedEof when it ends
// before or inside the frame, TimedOut past the read deadline), or
// InvalidData "frame too large: N bytes" for a length over the cap, in which
// case the body is left unread.
IpcResult<std::string> read_frame_body(platform::LocalStream& stream);
// Writes one frame holding `body`. InvalidData "frame too large: N bytes"
// with nothing written when the body is over the cap; else the write error.
IpcResult<void> write_frame_body(platform::LocalStream& stream, std::string_view body);

// Reads one frame and decodes its Envelope; a body that does not decode is
// InvalidData with the decoder's text (position included).
IpcResult<Envelope> read_ipc_frame(platform::LocalStream& stream);
// Encodes `envelope` and writes it as one frame.
IpcResult<void> write_ipc_frame(platform::LocalStream& stream, const Envelope& envelope);

// An envelope of kind `kind` carrying `record` as its payload.
template <class T>
Envelope record_envelope(std::string kind, const T& record) {
  return Envelope::make(std::move(kind), json::to_value(record));
}

// The record in an envelope's payload, or InvalidData with the decode
// error's text.
template <class T>
IpcResult<T> read_payload(const json::Value& payload) {
  auto record = json::from_value<T>(payload);
  if (!record) return std::unexpected(IpcError::invalid_data(std::move(record.error().message)));
  return std::move(*record);
}

// "bad <kind> payload: <decode error>", the broker's refusal of a request
// whose payload does not read.
std::string bad_payload_text(std::string_view kind, const json::Error& error);

// The request record in `request`'s payload, or the broker's refusal text
// for it ("bad <kind> payload: ...").
template <class T>
std::expected<T, std::string> read_request(const Envelope& request) {
  auto record = json::from_value<T>(request.payload);
  if (!record) return std::unexpected(bad_payload_text(request.kind, record.error()));
  return std::move(*record);
}

}  // namespace kyt::proto
