#pragma once
// The two files that keep one daemon per data home, beside its sockets in
// the runtime folder:
// - the instance lock "kyt-daemon-<hash>.lock", held by a daemon from the
//   start of `daemon run` until its process ends;
// - the stop mark "kyt-daemon-<hash>.stop", rewritten by every `daemon stop`
//   with a text no earlier stop wrote. A daemon remembers the mark it found
//   when its process started; when the mark has changed by the time it would
//   take the data home or serve, a stop came while it was starting, and it
//   ends without serving. So a stop also ends a daemon on its way up, and a
//   daemon that waited for the lock does not take over after a stop.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kyt-proto/ipc_error.h"

namespace kyt::daemon {

std::filesystem::path instance_lock_path(const std::filesystem::path& runtime_dir, std::string_view hash);
std::filesystem::path stop_mark_path(const std::filesystem::path& runtime_dir, std::string_view hash);

struct InstanceFiles {
  std::filesystem::path lock;
  std::filesystem::path stop_mark;
};

// The files of this data home (the runtime folder is created when missing);
// the data home's or runtime folder's error otherwise.
proto::IpcResult<InstanceFiles> instance_files();

// The stop mark's text; empty when there is none (or it cannot be read).
std::string read_stop_mark(const std::filesystem::path& path);

// Rewrites the stop mark with this process's id and the clock's
// nanoseconds: a text no other stop wrote.
proto::IpcResult<void> write_stop_mark(const std::filesystem::path& path);

// Reads the stop mark now; the function given back tells whether a stop
// has rewritten it since.
std::function<bool()> stop_came_since_now(const std::filesystem::path& path);

// True while some process holds the lock at `path`. The lock is tried and
// given back at once; a daemon that tries it at that moment tries again.
bool instance_lock_held(const std::filesystem::path& path);

}  // namespace kyt::daemon
