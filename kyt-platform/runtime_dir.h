#pragma once
// The private runtime folder that holds this user's sockets and their lock
// files.
#include <sys/types.h>

#include <filesystem>

#include "kyt-platform/data_home.h"
#include "kyt-platform/platform_error.h"

namespace kyt::platform {

// $XDG_RUNTIME_DIR/kyt when XDG_RUNTIME_DIR is set and absolute, else
// /tmp/kyt-<uid>. Only computes the path.
std::filesystem::path resolve_runtime_dir(const EnvLookup& env, uid_t uid);

// The runtime folder of a user whose root process runs through sudo: the
// user's own $XDG_RUNTIME_DIR/kyt or /run/user/<uid>/kyt when that folder is
// the user's, else /tmp/kyt-<uid> — where that user's daemon serves.
std::filesystem::path resolve_sudo_runtime_dir(const EnvLookup& env, uid_t invoker_uid);

// Creates the runtime folder for this process (environment, effective uid)
// when missing, with mode 0700, and returns its path. Fails (Unsafe) when the
// path is a symbolic link, not a folder, not owned by this user, or open to
// group or others; an existing folder is never loosened or taken over.
PlatformResult<std::filesystem::path> ensure_runtime_dir();

// ensure_runtime_dir for a given path and owner. A folder created for
// another user (root acting for the sudo invoker) is handed to `uid`/`gid`.
PlatformResult<void> ensure_private_runtime_dir(const std::filesystem::path& dir, uid_t uid);
PlatformResult<void> ensure_private_runtime_dir(const std::filesystem::path& dir, uid_t uid, gid_t gid);

}  // namespace kyt::platform
