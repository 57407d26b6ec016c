/*
 * Sends park, take and clear requests for a shell's drive frame, each over a connection of its
 * own. Parking and clearing go through post_hub_request and wait for no reply, while taking goes
 * through exchange and reads one. No state is kept here between calls.
 */
#include "kyt-ipc/drive_hub_client.h"

#include <fmt/format.h>

#include "kyt-ipc/hub_common.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_hub_records.h"
#include "kyt-proto/ipc_kinds.h"

namespace kyt::daemon {

using proto::IpcResult;

IpcResult<void> drive_hub_write(const SocketAddr& addr, std::string_view owner, std::string_view shell_id,
                                std::string_view token, std::string_view frame) {
  // The limit itself is allowed: a frame of 8388608 bytes (8 << 20) is sent, one of 8388609 is
  // refused before any connection is opened.
  if (frame.size() > kDriveParkedPerShell)
    return std::unexpected(proto::IpcError::invalid_data(fmt::format(
        "drive frame of {} bytes refused: a shell holds at most {} bytes parked", frame.size(), kDriveParkedPerShell)));
  const proto::DriveWriteReq req{std::string(owner), std::string(shell_id), std::string(token), std::string(frame)};
  // Success means only that the request was written; a refusal by the hub would not show here.
  return post_hub_request(addr, proto::record_envelope(std::string(proto::kind::drive_write), req));
}

IpcResult<std::optional<std::string>> drive_hub_take(const SocketAddr& addr, std::string_view owner,
                                                     std::string_view shell_id, std::string_view token) {
  const proto::DriveTakeReq req{std::string(owner), std::string(shell_id), std::string(token)};
  auto result = exchange<proto::DriveResult>(addr, proto::record_envelope(std::string(proto::kind::drive_take), req));
  if (!result) return std::unexpected(std::move(result.error()));
  // An empty optional is still a success, so callers must check both layers before using a frame.
  return std::move(result->frame);
}

IpcResult<void> drive_hub_clear(const SocketAddr& addr, std::string_view owner, std::string_view shell_id) {
  const proto::DriveClearReq req{std::string(owner), std::string(shell_id)};
  return post_hub_request(addr, proto::record_envelope(std::string(proto::kind::drive_clear), req));
}

}  // namespace kyt::daemon
