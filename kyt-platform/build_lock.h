#pragma once
// Which builds of kyt are in use, told by a lock each running build holds
// on its own file: every kyt process takes a shared flock on the file it
// runs when it starts and keeps it for its whole life. A build is in use
// exactly while such a lock is held, which any user who may read the file
// can test with a non-blocking exclusive lock, without seeing the
// processes themselves. The lock is on the inode, so a rename or a hard
// link of the build keeps it.
#include <filesystem>

namespace kyt::platform {

// Takes the shared lock on the file this process runs (/proc/self/exe,
// opened by descriptor, not handed on to programs it execs) and keeps it
// until the process ends. Best effort, and never blocks for long: a build
// that cannot be opened for reading, or that another process holds an
// exclusive lock on, runs without the lock. A second call does nothing.
void hold_own_build_lock();

// What a test of the lock on a build file finds.
enum class BuildLockState {
  Held,     // some process (this one too) holds a lock on the file
  Free,     // nothing holds one
  Unknown,  // the file cannot be opened for reading, or is not a regular file
};

// Tests the lock on the file at `path`: a non-blocking exclusive flock on a
// descriptor of its own, let go at once. A link at `path` is not followed.
BuildLockState build_lock_state(const std::filesystem::path& path);

// Whether the file at `path` is a build that holds the lock while it runs:
// it carries the mark this code puts in every build. False for older
// builds, other programs and files that cannot be read.
bool build_takes_lock(const std::filesystem::path& path);

}  // namespace kyt::platform
