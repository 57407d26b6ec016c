#pragma once
// Clients of the drive hub, "kyt-daemon-drive-<hash>.sock": park, take and
// clear the drive frame waiting for a shell.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-ipc/socket_addr.h"
#include "kyt-proto/ipc_error.h"

namespace kyt::daemon {

// How much a shell may hold parked (its one frame), and how much every shell
// together: a driving side that parks without anyone taking cannot grow the
// broker past these.
inline constexpr std::size_t kDriveParkedPerShell = 8u << 20;
inline constexpr std::size_t kDriveParkedTotal = 64u << 20;

// The clients. Each opens its own connection and sends one request. A
// frame over a shell's parked limit is refused here, unsent, with
// InvalidData.
proto::IpcResult<void> drive_hub_write(const SocketAddr& addr, std::string_view owner, std::string_view shell_id,
                                       std::string_view token, std::string_view frame);
// The parked frame, or nullopt. InvalidData when the reply is not a drive
// result (its kind is not looked at); the read error when the hub closed.
proto::IpcResult<std::optional<std::string>> drive_hub_take(const SocketAddr& addr, std::string_view owner,
                                                            std::string_view shell_id, std::string_view token);
proto::IpcResult<void> drive_hub_clear(const SocketAddr& addr, std::string_view owner, std::string_view shell_id);

}  // namespace kyt::daemon
