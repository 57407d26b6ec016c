#pragma once
// The drive hub, "kyt-daemon-drive-<hash>.sock": one parked frame per shell
// of an owner. The driving side parks a frame with the shell's link token
// ("drive_write", no answer); the shell program takes it with the same token
// ("drive_take", answered by "drive_result"); teardown drops it
// ("drive_clear", no answer). Any other kind is ignored. Nothing is
// persisted: a daemon restart empties every slot.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-broker/broker_server_error.h"
#include "kyt-ipc/drive_hub_client.h"
#include "kyt-ipc/hub_common.h"
#include "kyt-ipc/socket_addr.h"
#include "kyt-platform/local_socket.h"
#include "kyt-proto/ipc_error.h"

namespace kyt::daemon {

class DriveHub {
 public:
  struct Limits {
    std::size_t per_shell = kDriveParkedPerShell;
    std::size_t total = kDriveParkedTotal;
  };
  DriveHub() = default;
  explicit DriveHub(Limits limits) : limits_(limits) {}

  // What a successful take removed, enough to put it back.
  struct Taken {
    std::string token;
    std::string frame;
    std::uint64_t parked_as = 0;  // the park that filled the slot
  };

  // Parks `frame` under owner/shell_id, replacing whatever was parked. A
  // frame over the shell's limit, or one that would take every parked frame
  // together over the total, is refused with the reason; the slot is emptied
  // all the same, so an older frame is never typed in its place.
  std::expected<void, BrokerServerError> park(std::string_view owner, std::string_view shell_id, std::string token,
                                        std::string frame);
  // Empties the slot; the frame when the parked token equals `token`. A
  // wrong token empties the slot too.
  std::optional<Taken> take(std::string_view owner, std::string_view shell_id, std::string_view token);
  // Empties the slot, if filled.
  void clear(std::string_view owner, std::string_view shell_id);
  // Puts a taken frame whose delivery failed back, unless the slot was
  // parked or cleared since it was taken.
  void restore(std::string_view owner, std::string_view shell_id, Taken taken);
  // Whether a frame is parked for owner/shell_id (tests).
  bool parked(std::string_view owner, std::string_view shell_id);

 private:
  struct Parked {
    std::string token;
    std::string frame;
    std::uint64_t parked_as = 0;
  };

  Limits limits_;
  std::mutex mutex_;
  std::map<std::string, Parked, std::less<>> slots_;
  std::size_t parked_bytes_ = 0;  // the frames of slots_ together
  // The last park or clear per key, so a late restore cannot undo one.
  std::map<std::string, std::uint64_t, std::less<>> last_change_;
  std::uint64_t changes_ = 0;
};

// Serves one connection: the hello (role brain), then requests until the
// peer goes away, a payload does not decode or a reply cannot be written.
proto::IpcResult<void> serve_drive_conn(platform::LocalStream conn, std::shared_ptr<DriveHub> hub);

// Listens on `addr` and serves each connection on its own detached thread
// until listening or accepting fails for good. Connections past the
// daemon's per-socket bound are closed unserved. Returns that failure.
proto::IpcResult<void> serve_drive_hub(const SocketAddr& addr, std::shared_ptr<DriveHub> hub);

}  // namespace kyt::daemon
