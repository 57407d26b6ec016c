/*
 * Turns each tunnel operation into one enveloped request to the hub's socket and its reply into a
 * typed result. Ensure, resolve and recv use exchange and read a reply record, while send and
 * clear hand back the result of post_hub_request unchanged. A stream id obtained from the hub is
 * what send and recv take to name their stream.
 */
#include "kyt-ipc/tunnel_hub_client.h"

#include "kyt-codec/base64.h"
#include "kyt-ipc/hub_common.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_kinds.h"

namespace kyt::daemon {

using proto::IpcError;
using proto::IpcResult;

// Failure has two layers: the outer error means the exchange itself failed, the inner one that the
// hub answered without streams. A caller must check both before using the streams.
IpcResult<TunnelEnsureOutcome> tunnel_hub_ensure(const SocketAddr& addr, std::string_view owner,
                                                 std::string_view shell_id, std::string_view token) {
  const proto::TunnelEnsureReq req{std::string(owner), std::string(shell_id), std::string(token)};
  auto ensured =
      exchange<proto::TunnelEnsured>(addr, proto::record_envelope(std::string(proto::kind::tunnel_ensure), req));
  if (!ensured) return std::unexpected(ensured.error());
  // Streams win when a reply carries both streams and an error text.
  if (ensured->streams) return TunnelEnsureOutcome(*ensured->streams);
  if (ensured->error) return TunnelEnsureOutcome(std::unexpected(IpcError{proto::IpcErrc::Io, *ensured->error, 0}));
  return TunnelEnsureOutcome(std::unexpected(IpcError::invalid_data("tunnel ensure: empty reply")));
}

IpcResult<std::optional<std::uint64_t>> tunnel_hub_resolve(const SocketAddr& addr, std::string_view owner,
                                                           std::string_view shell_id, proto::TunnelEnd end,
                                                           std::string_view token) {
  const proto::TunnelResolveReq req{std::string(owner), std::string(shell_id), end, std::string(token)};
  auto result =
      exchange<proto::TunnelResult>(addr, proto::record_envelope(std::string(proto::kind::tunnel_resolve), req));
  if (!result) return std::unexpected(result.error());
  // A reply without a stream id is a success holding an empty optional, so callers must test the
  // inner value as well.
  return result->stream_id;
}

IpcResult<void> tunnel_hub_send(const SocketAddr& addr, std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                                bool finish) {
  // The bytes travel as base64 text, four characters for every three bytes, and tunnel_hub_recv
  // decodes the same form.
  const proto::TunnelSendReq req{stream_id, proto::base64_encode(bytes), finish};
  return post_hub_request(addr, proto::record_envelope(std::string(proto::kind::tunnel_send), req));
}

IpcResult<StreamDrain> tunnel_hub_recv(const SocketAddr& addr, std::uint64_t stream_id) {
  auto result = exchange<proto::TunnelRecvResult>(
      addr, proto::record_envelope(std::string(proto::kind::tunnel_recv), proto::TunnelRecvReq{stream_id}));
  if (!result) return std::unexpected(result.error());
  auto bytes = proto::base64_decode(result->data_b64);
  if (!bytes) return std::unexpected(IpcError::invalid_data("tunnel_recv data_b64 is not base64"));
  // Bytes and the finished flag can arrive in one reply, so a caller has to take the bytes before
  // acting on the flag.
  return StreamDrain{std::string(bytes->begin(), bytes->end()), result->finished};
}

IpcResult<void> tunnel_hub_clear(const SocketAddr& addr, std::string_view owner, std::string_view shell_id) {
  const proto::TunnelClearReq req{std::string(owner), std::string(shell_id)};
  return post_hub_request(addr, proto::record_envelope(std::string(proto::kind::tunnel_clear), req));
}

}  // namespace kyt::daemon
