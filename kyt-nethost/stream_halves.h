#pragma once
// The two halves of a stream the network host keeps: a QUIC stream, or one
// end of an in-process pipe pair joining two streams of this node's
// connection to itself.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kyt-net/quic_endpoint.h"
#include "kyt-nethost/net_host_error.h"

namespace kyt::daemon {

class SendHalf {
 public:
  virtual ~SendHalf() = default;
  // Queues every byte, waiting for room until `deadline`.
  virtual std::expected<void, NetHostError> write(std::span<const std::uint8_t> bytes, net::Deadline deadline) = 0;
  // The same, taking the bytes over (a half that can queue them without a
  // copy).
  virtual std::expected<void, NetHostError> write_owned(std::vector<std::uint8_t> bytes, net::Deadline deadline) {
    return write(bytes, deadline);
  }
  // Ends the send direction after the queued bytes.
  virtual std::expected<void, NetHostError> finish() = 0;
  // Queues every byte and ends the send direction with them (a QUIC half
  // sends the end in the last bytes' packet); finish when there are none.
  virtual std::expected<void, NetHostError> write_last(std::span<const std::uint8_t> bytes, net::Deadline deadline) {
    if (auto wrote = write(bytes, deadline); !wrote) return wrote;
    return finish();
  }
  // The same, taking the bytes over.
  virtual std::expected<void, NetHostError> write_last_owned(std::vector<std::uint8_t> bytes, net::Deadline deadline) {
    return write_last(bytes, deadline);
  }
};

class RecvHalf {
 public:
  virtual ~RecvHalf() = default;
  // Up to `buf.size()` bytes, 0 at the end, or nullopt when nothing came
  // before `deadline`; an error when reading failed.
  virtual std::expected<std::optional<std::size_t>, NetHostError> read(std::span<std::uint8_t> buf,
                                                                       net::Deadline deadline) = 0;
};

struct StreamHalves {
  std::shared_ptr<SendHalf> send;
  std::shared_ptr<RecvHalf> recv;
};

// Both halves of a QUIC stream.
StreamHalves quic_stream_halves(std::shared_ptr<net::Stream> stream);

// Bytes each direction of a pipe pair holds.
inline constexpr std::size_t PIPE_BUFFER = 65536;

// Two joined ends: what one end sends the other receives, each direction
// holding at most `capacity` bytes.
std::pair<StreamHalves, StreamHalves> pipe_pair(std::size_t capacity = PIPE_BUFFER);

}  // namespace kyt::daemon
