#pragma once
// The two files that keep one daemon per data home, beside its sockets in
// the runtime folder:
// - the instance lock "kyt-daemon-<hash>.lock", held by a daemon from the
//   start of `daemon run` until its process ends;
// - the stop mark "kyt-daemon-<hash>.stop", rewritten by every `daemon stop`
//   with its process id and the time since boot (CLOCK_BOOTTIME, in
//   nanoseconds): a text no earlier stop wrote. A daemon whose process
//   started before the last stop (the mark changed since it first read it,
//   or the mark is surely younger than the process) is overtaken by that
//   stop: it ends without taking the data home or serving. So a stop also
//   ends a daemon on its way up, and a daemon that waited for the lock does
//   not take over after a stop.
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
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

// Rewrites the stop mark with this process's id and the time since boot.
proto::IpcResult<void> write_stop_mark(const std::filesystem::path& path);

// The mark's time since boot in nanoseconds; nullopt when it has none.
std::optional<std::uint64_t> stop_mark_time(std::string_view mark);

// Whether a stop came after this process started: reads the stop mark now;
// the function given back is true once the mark has changed since, or when
// it was written surely after this process started (a clock tick of slack,
// as the process's start time is kept in ticks). A mark the process cannot
// place in time, or whose time lies past the clock (written before a
// reboot), counts only when it changes.
std::function<bool()> stop_came_since_start(const std::filesystem::path& path);

// True while some process holds the lock at `path`. The lock is tried and
// given back at once; a daemon that tries it at that moment tries again.
bool instance_lock_held(const std::filesystem::path& path);

}  // namespace kyt::daemon
