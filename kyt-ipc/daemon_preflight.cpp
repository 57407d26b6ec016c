#include "kyt-ipc/daemon_preflight.h"

#include "kyt-platform/data_home.h"
#include "kyt-platform/de_elevation.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-proto/ipc_socket_names.h"

namespace kyt::daemon {

using proto::IpcError;

proto::IpcResult<void> check_daemon_can_start() {
  auto hash = proto::socket_name_hash();
  if (!hash) return std::unexpected(IpcError::from_platform(hash.error()));
  auto dir = platform::ensure_runtime_dir();
  if (!dir) return std::unexpected(IpcError::from_platform(dir.error()));
  auto home = platform::data_home();
  if (!home) return std::unexpected(IpcError::from_platform(home.error()));
  if (!platform::unelevated_respawn_needed()) {
    if (auto made = platform::create_private_dir_all(*home); !made) {
      return std::unexpected(IpcError::from_platform(made.error()));
    }
    // The daemon records where it serves before anything else it writes: a
    // full disk, or a data home it cannot write in, is said here.
    if (auto writable = platform::check_runtime_dir_record(*home, *dir); !writable) {
      return std::unexpected(IpcError::from_platform(writable.error()));
    }
  }
  return {};
}

}  // namespace kyt::daemon
