/*
 * Works out which folder this process's sockets live in, and refuses one that is not private to
 * its user. ensure_runtime_dir asks served_runtime_dir for the folder a running daemon recorded,
 * and falls back to the environment's own folder when there is none. Either way the folder passes
 * through check_private_runtime_dir before it is returned. A record counts only while the daemon's
 * lock is held, so the lock is tested before the record is read. All shared state is in files;
 * nothing is cached between calls.
 */
#include "kyt-platform/runtime_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "kyt-platform/atomic_file.h"
#include "kyt-platform/record_file.h"
#include "kyt-platform/unique_fd.h"

namespace kyt::platform {

namespace fs = std::filesystem;

fs::path resolve_runtime_dir(const EnvLookup& env, uid_t uid) {
  auto xdg = env("XDG_RUNTIME_DIR");
  // An unset, empty or relative value falls through to /tmp, so the result never depends on the
  // current folder: "relative" with uid 42 gives /tmp/kyt-42.
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') return fs::path(*xdg) / "kyt";
  return fs::path("/tmp") / ("kyt-" + std::to_string(uid));
}

PlatformResult<void> check_private_runtime_dir(const fs::path& dir, uid_t uid) {
  const std::string shown = dir.string();
  // Open without following a final symbolic link and check what was opened,
  // so the checks and the folder are the same object.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW and O_DIRECTORY make the open itself fail on a link or a plain file. That is
    // reported as Unsafe, apart from ordinary OS errors such as a missing folder.
    if (err == ELOOP || err == ENOTDIR) {
      return std::unexpected(PlatformError::make(
          PlatformErrc::Unsafe, "runtime folder " + shown + " is a symbolic link or not a folder; refusing to use it"));
    }
    return std::unexpected(PlatformError::from_errno(err, "cannot open runtime folder " + shown));
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  // Kept before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(PlatformError::from_errno(err, "cannot inspect runtime folder " + shown));
  if (st.st_uid != uid) {
    return std::unexpected(PlatformError::make(
        PlatformErrc::Unsafe, "runtime folder " + shown + " is owned by uid " + std::to_string(st.st_uid) +
                                  ", not by uid " + std::to_string(uid) + "; refusing to use it"));
  }
  // One group or other bit is enough to refuse: 0755 & 077 leaves 055, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected(PlatformError::make(
        PlatformErrc::Unsafe, "runtime folder " + shown + " has mode " + mode +
                                  " (must be private to its owner, 0700); refusing to use it"));
  }
  return {};
}

PlatformResult<void> ensure_private_runtime_dir(const fs::path& dir, uid_t uid) {
  // The umask can only take bits away from 0700, so a new folder is never open to others. EEXIST
  // goes on to the check, which decides whether what stands there may be used. Parents are not
  // created.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(PlatformError::last_os_error("cannot create runtime folder " + dir.string()));
  }
  return check_private_runtime_dir(dir, uid);
}

fs::path daemon_lock_path(const fs::path& home) { return home / "daemon.lock"; }

fs::path sockets_record_path(const fs::path& home) { return home / "daemon.sockets"; }

bool daemon_lock_held(const fs::path& path) {
  // Opened as a record: a FIFO in the lock's place neither blocks this
  // check nor counts as a held lock.
  auto fd = open_record(path);
  if (!fd) return false;
  int rc;
  do {
    // A shared request conflicts only with an exclusive holder. LOCK_NB makes that conflict come
    // back as EWOULDBLOCK instead of waiting.
    rc = ::flock(fd->get(), LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Only EWOULDBLOCK proves a holder; another flock error reads as not held.
  return rc != 0 && errno == EWOULDBLOCK;
}

PlatformResult<std::optional<fs::path>> served_runtime_dir(const fs::path& home) {
  // A record outlives the daemon that wrote it, so without a holder it says nothing about where
  // one serves.
  if (!daemon_lock_held(daemon_lock_path(home))) return std::optional<fs::path>();
  const fs::path record = sockets_record_path(home);
  auto dir = read_record(record, RecordLinks::Refuse, 4096);
  if (!dir) {
    if (dir.error().code == PlatformErrc::NotFound) return std::optional<fs::path>();
    // A bare OS error is rebuilt from its number with the record named. One that carries a detail,
    // or has no number (a FIFO), takes the text of record_failure_text instead.
    if (dir.error().os_error != 0 && dir.error().detail.empty()) {
      return std::unexpected(PlatformError::from_errno(dir.error().os_error, "cannot read " + record.string()));
    }
    return std::unexpected(
        PlatformError::make(PlatformErrc::Io, record_failure_text("cannot read", record, dir.error())));
  }
  // Text that is not an absolute path counts as no record. The bytes are used as they stand, since
  // record_runtime_dir writes the path without a line end.
  if (dir->empty() || dir->front() != '/') return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(*dir));
}

namespace {

// A folder where the record goes (made by hand or by accident) is taken
// out of the way: removed when empty, else moved aside beside it.
PlatformResult<void> clear_folder_at(const fs::path& record) {
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder is not taken for a folder.
  if (::lstat(record.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  // rmdir succeeds only on an empty folder, so contents are never deleted; a folder that holds
  // something is renamed below.
  if (::rmdir(record.c_str()) == 0) return {};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const fs::path aside = record.string() + ".damaged-" + std::to_string(ms);
  if (::rename(record.c_str(), aside.c_str()) != 0) {
    return std::unexpected(PlatformError::last_os_error("cannot move the folder " + record.string() + " aside"));
  }
  return {};
}

}  // namespace

PlatformResult<void> record_runtime_dir(const fs::path& home, const fs::path& dir) {
  const fs::path record = sockets_record_path(home);
  // Must come before the write, because a file cannot be renamed over a folder.
  if (auto cleared = clear_folder_at(record); !cleared) return cleared;
  if (auto written = replace_file(record, dir.native()); !written) {
    return std::unexpected(PlatformError::from_errno(written.error().os_error, "cannot write " + record.string()));
  }
  return {};
}

PlatformResult<void> check_runtime_dir_record(const fs::path& home, const fs::path& dir) {
  const fs::path record = sockets_record_path(home);
  // Written beside the record and taken back just before it would replace
  // it: what fails then is what a daemon's write would fail with.
  bool written = false;
  auto tried = write_file_atomic(record, dir.native(), false, 0600, [&written]() -> PlatformResult<void> {
    written = true;
    return std::unexpected(PlatformError::make(PlatformErrc::Io, "taken back"));
  });
  // The result is an error even when all went well, namely the callback's own, so the flag
  // decides. It is set only once the write has got as far as the callback.
  if (written) return {};
  return std::unexpected(PlatformError::from_errno(tried.error().os_error, "cannot write " + record.string()));
}

PlatformResult<fs::path> ensure_own_runtime_dir() {
  // The same effective uid names the /tmp folder and is the owner demanded of it.
  const uid_t uid = ::geteuid();
  fs::path dir = resolve_runtime_dir(process_env(), uid);
  if (auto ok = ensure_private_runtime_dir(dir, uid); !ok) return std::unexpected(ok.error());
  return dir;
}

PlatformResult<fs::path> ensure_runtime_dir() {
  auto home = data_home();
  if (!home) return ensure_own_runtime_dir();
  auto served = served_runtime_dir(*home);
  // Falling back here would send the command to a folder where the running daemon may not be, so
  // an unreadable record under a held lock is an error.
  if (!served) {
    return std::unexpected(PlatformError::make(
        served.error().code, "a daemon holds data home " + home->string() +
                                 " but where it serves cannot be told: " + served.error().message()));
  }
  // The outer result succeeded; an empty inner optional means no holder or no usable record.
  if (!*served) return ensure_own_runtime_dir();
  // The folder must be one this process would use as its own: the same
  // owner, private.
  if (auto ok = check_private_runtime_dir(**served, ::geteuid()); !ok) {
    return std::unexpected(PlatformError::make(ok.error().code, "the daemon of data home " + home->string() +
                                                                    " serves in " + (*served)->string() +
                                                                    ", which this command cannot use: " +
                                                                    ok.error().message()));
  }
  return **served;
}

}  // namespace kyt::platform
