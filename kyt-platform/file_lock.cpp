#include "kyt-platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace kyt::platform {

namespace {

PlatformResult<int> open_lock_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(PlatformError::last_os_error("cannot open lock file " + path.string()));
  return fd;
}

}  // namespace

PlatformResult<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return std::unexpected(fd.error());
  while (::flock(*fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(*fd);
    return std::unexpected(PlatformError::from_errno(err, "cannot lock " + path.string()));
  }
  return FileLock(*fd, path);
}

PlatformResult<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return std::unexpected(fd.error());
  while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(*fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return std::unexpected(PlatformError::from_errno(err, "cannot lock " + path.string()));
  }
  return std::optional<FileLock>(FileLock(*fd, path));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) {
    // Unlock explicitly: a forked child may share the open file description,
    // and closing our descriptor alone would leave the lock held.
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace kyt::platform
