#pragma once
// The one message format of the agent listener channel: a 4-byte big-endian
// payload length, then the payload (a 4-byte big-endian sender length, the
// sender id, the body). After printing a frame the listener answers one ack
// byte, so a sender knows the message was taken and not merely buffered.
//
// A message another node sent carries its seen key (the key under which the
// spool remembers it): the top bit of the sender length is then set, and a
// 4-byte big-endian key length and the key follow the sender id.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kyt-delivery/delivery_error.h"

namespace kyt::daemon {

// A message as the listener hands it over: sender id and body.
struct AgentMessage {
  std::string from;
  std::string body;
  // Set on a message another node sent: the listener remembers it in the
  // perch's spool as it takes the frame.
  std::string seen_key;
  bool operator==(const AgentMessage&) const = default;
};

// Largest payload a reader accepts (16 MiB, this value itself allowed).
inline constexpr std::uint32_t kMaxFramePayload = 16u * 1024u * 1024u;
// The byte a listener writes back once the message is printed.
inline constexpr char kFrameAck = 0x06;

// from_length (4 bytes, big-endian), from, body; with a seen key, the
// flagged from_length, from, key_length, key, body.
std::string encode_agent_frame_payload(std::string_view from, std::string_view body,
                                       std::string_view seen_key = {});
// The sender and body of a payload, or the reason it is refused ("frame
// shorter than the 4-byte from-length prefix", "from-length prefix overruns
// the frame", "key-length prefix overruns the frame", or a UTF-8 error).
std::expected<AgentMessage, DeliveryError> decode_agent_frame_payload(std::string_view payload);

// Writes the whole frame to the connected socket `fd`; the OS error text on
// failure.
std::expected<void, DeliveryError> write_agent_frame(int fd, std::string_view from,
                                                   std::string_view body,
                                                   std::string_view seen_key = {});
// Reads one frame from `fd`, giving up at `deadline` ("timed out"); the
// message or the reason ("Message too large: {} bytes", an end-of-input or
// OS error, or a decode error).
std::expected<AgentMessage, DeliveryError> read_agent_frame(
    int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace kyt::daemon
