#pragma once
// Clients of the tunnel hub, "kyt-daemon-tunnel-<hash>.sock": make or find a
// shell's pair of tunnel streams and move bytes on them.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kyt-ipc/socket_addr.h"
#include "kyt-ipc/stream_drain.h"
#include "kyt-proto/ipc_error.h"
#include "kyt-proto/ipc_hub_records.h"

namespace kyt::daemon {

// The clients. Each opens its own connection and sends one request.
// The pair (owner stream, shell stream), or the hub's refusal (an I/O error
// with its text; invalid data for an empty reply).
using TunnelEnsureOutcome = std::expected<proto::TunnelStreams, proto::IpcError>;
proto::IpcResult<TunnelEnsureOutcome> tunnel_hub_ensure(const SocketAddr& addr, std::string_view owner,
                                                        std::string_view shell_id, std::string_view token);
proto::IpcResult<std::optional<std::uint64_t>> tunnel_hub_resolve(const SocketAddr& addr, std::string_view owner,
                                                                  std::string_view shell_id, proto::TunnelEnd end,
                                                                  std::string_view token);
proto::IpcResult<void> tunnel_hub_send(const SocketAddr& addr, std::uint64_t stream_id,
                                       std::span<const std::uint8_t> bytes, bool finish);
proto::IpcResult<StreamDrain> tunnel_hub_recv(const SocketAddr& addr, std::uint64_t stream_id);
proto::IpcResult<void> tunnel_hub_clear(const SocketAddr& addr, std::string_view owner, std::string_view shell_id);

}  // namespace kyt::daemon
