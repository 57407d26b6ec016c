#pragma once
// The private runtime folder that holds this user's sockets and their lock
// files, and the record in a data home of the folder where the daemon that
// holds that data home serves: commands whose environment names another
// runtime folder (sudo drops XDG_RUNTIME_DIR) still find that daemon.
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "kyt-platform/data_home.h"
#include "kyt-platform/platform_error.h"

namespace kyt::platform {

// $XDG_RUNTIME_DIR/kyt when XDG_RUNTIME_DIR is set and absolute, else
// /tmp/kyt-<uid>. Only computes the path.
std::filesystem::path resolve_runtime_dir(const EnvLookup& env, uid_t uid);

// <data home>/daemon.lock: held (flock, exclusive) by the daemon of the data
// home for its whole life, so a data home has at most one daemon whatever
// the environment of the command that started it.
std::filesystem::path daemon_lock_path(const std::filesystem::path& home);
// <data home>/daemon.sockets: the runtime folder of the daemon that holds
// the lock, as its path's bytes; written by that daemon before it listens.
std::filesystem::path sockets_record_path(const std::filesystem::path& home);

// True while some process holds the lock file at `path` exclusively. The
// file is opened as a record, read-only and never created (a missing file,
// or a FIFO or other file that is not a regular one, is not held)
// and only tried shared, so lookers never keep each other out; a daemon
// that tries the lock at that moment tries again.
bool daemon_lock_held(const std::filesystem::path& path);

// The runtime folder the daemon holding data home `home` recorded; nullopt
// when no process holds its lock or there is no record (a daemon that has
// not written it yet). Fails with the read error, naming the record, when
// the lock is held and the record cannot be read (a folder, a FIFO or a
// symbolic link in its place among them, read without waiting).
PlatformResult<std::optional<std::filesystem::path>> served_runtime_dir(const std::filesystem::path& home);

// Records `dir` as the runtime folder of the daemon of data home `home`. A
// folder in the record's place is removed first (moved aside to
// "daemon.sockets.damaged-<ms>" when it is not empty). Errors name the
// record.
PlatformResult<void> record_runtime_dir(const std::filesystem::path& home, const std::filesystem::path& dir);

// Whether record_runtime_dir could write its record now (a folder in its
// place would be taken out of the way): the record's text is written beside
// it and removed again. The error the write would fail with, naming the
// record (a full disk, a data home that cannot be written).
PlatformResult<void> check_runtime_dir_record(const std::filesystem::path& home, const std::filesystem::path& dir);

// The runtime folder of this process's own environment and effective uid,
// created when missing with
// mode 0700. Fails (Unsafe) when the path is a symbolic link, not a folder,
// not owned by that user, or open to group or others; an existing folder is
// never loosened or taken over.
PlatformResult<std::filesystem::path> ensure_own_runtime_dir();

// Where this process's sockets are: while a daemon holds this process's data
// home and has recorded its runtime folder, that folder, which must pass the
// checks of ensure_own_runtime_dir (without being created); otherwise
// ensure_own_runtime_dir. A recorded folder that fails them fails with a
// text that names the data home, the folder and why.
PlatformResult<std::filesystem::path> ensure_runtime_dir();

// The checks of ensure_private_runtime_dir on an existing folder, nothing
// created.
PlatformResult<void> check_private_runtime_dir(const std::filesystem::path& dir, uid_t uid);

// ensure_runtime_dir for a given path and owner.
PlatformResult<void> ensure_private_runtime_dir(const std::filesystem::path& dir, uid_t uid);

}  // namespace kyt::platform
