#pragma once
// The IPC frame bodies of the stream data path, written and read in one
// piece: the network host sends a "net-stream-data" event per received
// chunk and a sender a "net-stream-send" request per piece, so the base64
// text goes straight into (and out of) the body instead of through a value
// tree.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kyt-proto/ipc_net_records.h"

namespace kyt::proto {

// The same bytes as net_stream_data_envelope(stream_id, seq, bytes).serialize().
std::string net_stream_data_body(std::uint64_t stream_id, std::uint64_t seq, std::span<const std::uint8_t> bytes);
// The same body written over `out` (its room kept for the next one).
void write_net_stream_data_body(std::string& out, std::uint64_t stream_id, std::uint64_t seq,
                                std::span<const std::uint8_t> bytes);

// A "net-stream-data" body in the exact form net_stream_data_body writes,
// its data left where it is: `data_b64` views the text between the quotes
// of `body` (which must outlive it), unchecked. Nullopt for any other body,
// which is then read as an envelope (as is one whose data does not decode
// as it stands).
struct NetStreamDataView {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string_view data_b64;
};
std::optional<NetStreamDataView> read_net_stream_data_view(std::string_view body);

// The same bytes as the "net-stream-send" envelope of `request` whose
// data_b64 is the base64 text of `bytes` (request.data_b64 is not used).
std::string net_stream_send_body(const NetStreamSendReq& request, std::span<const std::uint8_t> bytes);

// The request in `body` when it is a "net-stream-send" envelope in the
// exact form net_stream_send_body writes; nullopt for any other body, which
// is then read as an envelope (so every other spelling keeps its meaning
// and its errors).
std::optional<NetStreamSendReq> read_net_stream_send_body(std::string_view body);

// The same request with its data left where it is: `data_b64` views the
// text between the quotes of `body` (which must outlive it), unchecked (a
// caller decodes it and reads the body as an envelope when it does not
// decode, so an escape keeps its meaning).
struct NetStreamSendView {
  std::uint64_t stream_id = 0;
  std::string_view data_b64;
  std::optional<std::uint64_t> op_id;
  std::optional<Minter> minter;
  bool finish = false;
};
std::optional<NetStreamSendView> read_net_stream_send_view(std::string_view body);

}  // namespace kyt::proto
