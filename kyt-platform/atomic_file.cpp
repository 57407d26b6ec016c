#include "kyt-platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "kyt-platform/console_mode.h"

namespace kyt::platform {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> temp_counter{0};

// Taken temporary names passed over before a write gives up.
constexpr int kTempNameTries = 16;

PlatformError fail_and_remove(int err, int dirfd, const fs::path& temp) {
  ::unlinkat(dirfd, temp.c_str(), 0);
  return PlatformError::from_errno(err);
}

int fsync_folder(int dirfd, const fs::path& folder) {
  int fd = ::openat(dirfd, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  return rc == 0 ? 0 : err;
}

}  // namespace

PlatformResult<void> write_file_atomic(const fs::path& target, std::string_view contents, bool durable, mode_t mode,
                                       const std::function<PlatformResult<void>()>& before_rename) {
  return write_file_atomic_at(AT_FDCWD, target, contents, durable, mode, before_rename);
}

PlatformResult<void> write_file_atomic_at(int dirfd, const fs::path& target, std::string_view contents, bool durable,
                                          mode_t mode, const std::function<PlatformResult<void>()>& before_rename) {
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(PlatformError::make(PlatformErrc::InvalidInput, "not a file path: " + target.string()));
  }
  // The temporary file is made afresh (never opened where something is
  // already, so nothing planted at its name is truncated or waited
  // on); a name that is taken is passed over for the next.
  fs::path temp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < kTempNameTries; ++tries) {
    const std::uint64_t counter = temp_counter.fetch_add(1);
    // The temporary name is the target's with a suffix, cut short where the
    // two would pass the longest name a folder entry may have.
    const std::string suffix = ".tmp." + std::to_string(::getpid()) + "-" + std::to_string(counter);
    std::string stem = name.string();
    if (stem.size() + suffix.size() > NAME_MAX) stem.resize(NAME_MAX - suffix.size());
    temp = target.parent_path() / (stem + suffix);
    do {
      fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(PlatformError::last_os_error());

  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;  // the umask must not change the mode
  if (err == 0) {
    if (auto written = write_fully(fd, contents); !written) err = written.error().os_error;
  }
  if (err == 0 && durable && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) return std::unexpected(fail_and_remove(err, dirfd, temp));
  if (before_rename) {
    if (auto ready = before_rename(); !ready) {
      ::unlinkat(dirfd, temp.c_str(), 0);
      return std::unexpected(std::move(ready.error()));
    }
  }

  if (::renameat(dirfd, temp.c_str(), dirfd, target.c_str()) != 0) {
    return std::unexpected(fail_and_remove(errno, dirfd, temp));
  }
  if (durable) {
    if (int derr = fsync_folder(dirfd, target.parent_path()); derr != 0) {
      return std::unexpected(PlatformError::from_errno(derr));
    }
  }
  return {};
}

PlatformResult<void> replace_file(const fs::path& target, std::string_view contents, mode_t mode) {
  return write_file_atomic(target, contents, false, mode);
}

PlatformResult<void> replace_file_durable(const fs::path& target, std::string_view contents, mode_t mode) {
  return write_file_atomic(target, contents, true, mode);
}

}  // namespace kyt::platform
