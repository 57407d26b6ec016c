#include "kyt-ipc/daemon_instance.h"

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "kyt-platform/atomic_file.h"
#include "kyt-platform/file_lock.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-proto/ipc_socket_names.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

fs::path instance_lock_path(const fs::path& runtime_dir, std::string_view hash) {
  return runtime_dir / fmt::format("kyt-daemon-{}.lock", hash);
}

fs::path stop_mark_path(const fs::path& runtime_dir, std::string_view hash) {
  return runtime_dir / fmt::format("kyt-daemon-{}.stop", hash);
}

proto::IpcResult<InstanceFiles> instance_files() {
  auto hash = proto::socket_name_hash();
  if (!hash) return std::unexpected(proto::IpcError::from_platform(hash.error()));
  auto dir = platform::ensure_runtime_dir();
  if (!dir) return std::unexpected(proto::IpcError::from_platform(dir.error()));
  return InstanceFiles{instance_lock_path(*dir, *hash), stop_mark_path(*dir, *hash)};
}

std::string read_stop_mark(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return std::move(text).str();
}

proto::IpcResult<void> write_stop_mark(const fs::path& path) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  if (auto written = platform::replace_file(path, fmt::format("{} {}", ::getpid(), ns.count())); !written) {
    return std::unexpected(proto::IpcError::from_platform(written.error()));
  }
  return {};
}

std::function<bool()> stop_came_since_now(const fs::path& path) {
  return [path, seen = read_stop_mark(path)] { return read_stop_mark(path) != seen; };
}

bool instance_lock_held(const fs::path& path) {
  auto lock = platform::FileLock::try_acquire(path);
  return lock && !*lock;
}

}  // namespace kyt::daemon
