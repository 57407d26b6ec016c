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

PlatformResult<void> ensure_private_runtime_dir(const fs::path& dir, uid_t uid) {
  const std::string shown = dir.string();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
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

PlatformResult<fs::path> ensure_runtime_dir() {
  uid_t uid = ::geteuid();
  fs::path dir = resolve_runtime_dir(process_env(), uid);
  if (auto ok = ensure_private_runtime_dir(dir, uid); !ok) return std::unexpected(ok.error());
  return dir;
}

}  // namespace kyt::platform
