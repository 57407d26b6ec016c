#include "kyt-platform/runtime_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace kyt::platform {

namespace fs = std::filesystem;

fs::path resolve_runtime_dir(const EnvLookup& env, uid_t uid) {
  auto xdg = env("XDG_RUNTIME_DIR");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') return fs::path(*xdg) / "kyt";
  return fs::path("/tmp") / ("kyt-" + std::to_string(uid));
}

namespace {

bool folder_owned_by(const std::string& dir, uid_t uid) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

}  // namespace

fs::path resolve_sudo_runtime_dir(const EnvLookup& env, uid_t invoker_uid) {
  auto xdg = env("XDG_RUNTIME_DIR");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/' && folder_owned_by(*xdg, invoker_uid)) return fs::path(*xdg) / "kyt";
  std::string session_dir = "/run/user/" + std::to_string(invoker_uid);
  if (folder_owned_by(session_dir, invoker_uid)) return fs::path(session_dir) / "kyt";
  return fs::path("/tmp") / ("kyt-" + std::to_string(invoker_uid));
}

PlatformResult<void> ensure_private_runtime_dir(const fs::path& dir, uid_t uid, gid_t gid) {
  const std::string shown = dir.string();
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // Created by root on behalf of the invoking user: hand it over.
    if (::geteuid() != uid && ::chown(dir.c_str(), uid, gid) != 0) {
      return std::unexpected(PlatformError::last_os_error("cannot hand runtime folder " + shown + " to its user"));
    }
  } else if (errno != EEXIST) {
    return std::unexpected(PlatformError::last_os_error("cannot create runtime folder " + shown));
  }
  // Open without following a final symbolic link and check what was opened,
  // so the checks and the folder are the same object.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return std::unexpected(PlatformError::make(
          PlatformErrc::Unsafe, "runtime folder " + shown + " is a symbolic link or not a folder; refusing to use it"));
    }
    return std::unexpected(PlatformError::from_errno(err, "cannot open runtime folder " + shown));
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(PlatformError::from_errno(err, "cannot inspect runtime folder " + shown));
  if (st.st_uid != uid) {
    return std::unexpected(PlatformError::make(
        PlatformErrc::Unsafe, "runtime folder " + shown + " is owned by uid " + std::to_string(st.st_uid) +
                                  ", not by uid " + std::to_string(uid) + "; refusing to use it"));
  }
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
  return ensure_private_runtime_dir(dir, uid, static_cast<gid_t>(-1));
}

PlatformResult<fs::path> ensure_runtime_dir() {
  uid_t uid = ::geteuid();
  auto env = process_env();
  // Root through sudo talks to the invoking user's daemon, which serves in
  // that user's runtime folder (see the de-elevated re-launch).
  if (auto invoker = sudo_invoker(env, uid)) {
    fs::path dir = resolve_sudo_runtime_dir(env, invoker->uid);
    if (auto ok = ensure_private_runtime_dir(dir, invoker->uid, invoker->gid); !ok) return std::unexpected(ok.error());
    return dir;
  }
  fs::path dir = resolve_runtime_dir(env, uid);
  if (auto ok = ensure_private_runtime_dir(dir, uid); !ok) return std::unexpected(ok.error());
  return dir;
}

}  // namespace kyt::platform
