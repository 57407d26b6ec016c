#pragma once
// Which processes hold a flock, as /proc/locks tells it: for naming what an
// exclusive lock is waited for, and which processes run a build (each
// running build holds a shared lock on its own file, build_lock.h).
#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "kyt-platform/process_facts.h"

namespace kyt::platform {

// One flock held on a file: who took it, on which file, shared or not.
struct FlockEntry {
  Pid pid = 0;
  dev_t device = 0;
  ino_t inode = 0;
  bool shared = false;
};

// Every flock /proc/locks lists as held (not those waited for), in its
// order; empty when it cannot be read.
std::vector<FlockEntry> held_flocks();

// The processes /proc/locks names as holding a flock on the file or folder
// at `path` (not those waiting for one), in its order; empty when none does,
// or when `path` or /proc/locks cannot be read. /proc/locks names the
// process that took the lock, which may have handed it on to a child. With
// `shared_only`, only holders of a shared lock.
std::vector<Pid> flock_holders(const std::filesystem::path& path, bool shared_only = false);

}  // namespace kyt::platform
