#include "kyt-ipc/daemon_preflight.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "kyt-platform/data_home.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-proto/ipc_socket_names.h"

namespace kyt::daemon {

namespace fs = std::filesystem;
using proto::IpcError;

namespace {

IpcError unusable(std::string text) { return IpcError{proto::IpcErrc::Io, std::move(text), 0}; }

// The daemon's lock file is a plain file or not there yet. A link or a
// folder there makes the daemon exit before it writes a log, so the start
// refuses it here; a FIFO, socket or device is the daemon's to move aside
// and make again when it takes the lock.
proto::IpcResult<void> check_lock_file(const fs::path& home) {
  const fs::path lock = platform::daemon_lock_path(home);
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0 || !(S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) return {};
  const char* what = S_ISLNK(st.st_mode) ? "a symbolic link" : "a folder";
  return std::unexpected(unusable(fmt::format("cannot use {}: it is {} — remove it and start again", lock.string(), what)));
}

}  // namespace

proto::IpcResult<void> check_daemon_can_start() {
  auto hash = proto::socket_name_hash();
  if (!hash) return std::unexpected(IpcError::from_platform(hash.error()));
  auto dir = platform::ensure_runtime_dir();
  if (!dir) return std::unexpected(IpcError::from_platform(dir.error()));
  auto home = platform::data_home();
  if (!home) return std::unexpected(IpcError::from_platform(home.error()));
  if (auto made = platform::create_private_dir_all(*home); !made) {
    return std::unexpected(IpcError::from_platform(made.error()));
  }
  if (auto lock = check_lock_file(*home); !lock) return lock;
  // The daemon records where it serves before anything else it writes: a
  // full disk, or a data home it cannot write in, is said here.
  if (auto writable = platform::check_runtime_dir_record(*home, *dir); !writable) {
    return std::unexpected(IpcError::from_platform(writable.error()));
  }
  return {};
}

}  // namespace kyt::daemon
