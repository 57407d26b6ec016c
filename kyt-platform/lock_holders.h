#pragma once
// Which processes hold a flock, as /proc/locks tells it: for naming what an
// exclusive lock is waited for.
#include <filesystem>
#include <vector>

#include "kyt-platform/process_facts.h"

namespace kyt::platform {

// The processes /proc/locks names as holding a flock on the file or folder
// at `path` (not those waiting for one), in its order; empty when none does,
// or when `path` or /proc/locks cannot be read. /proc/locks names the
// process that took the lock, which may have handed it on to a child.
std::vector<Pid> flock_holders(const std::filesystem::path& path);

}  // namespace kyt::platform
