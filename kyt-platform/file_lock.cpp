#include "kyt-platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "kyt-platform/invoker_ownership.h"
#include "kyt-platform/record_file.h"
#include "kyt-platform/same_file.h"

namespace kyt::platform {

namespace {

PlatformResult<UniqueFd> open_for_lock(const std::filesystem::path& path, int flags, const char* what) {
  const int fd = open_made(path, flags | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(PlatformError::last_os_error(what + path.string()));
  return UniqueFd(fd);
}

// The lock file at `path`, opened (made when absent) as a record is: never
// waiting on a FIFO, never through a symbolic link, and refused naming what
// it is when it is not a regular file, so no caller goes on unlocked
// believing it holds a lock nobody else can take.
PlatformResult<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  auto fd = open_for_lock(path, O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW, "cannot open lock file ");
  if (!fd) {
    struct stat st {};
    if (fd.error().os_error == ELOOP && ::lstat(path.c_str(), &st) == 0) {
      return std::unexpected(
          PlatformError::make(PlatformErrc::Io, "cannot open lock file " + path.string() + ": it is a symbolic link"));
    }
    return fd;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(PlatformError::last_os_error("cannot open lock file " + path.string()));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(PlatformError::make(
        PlatformErrc::Io, "cannot open lock file " + path.string() + ": it is " + file_kind_text(st.st_mode) +
                              ", not a regular file"));
  }
  (void)::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Takes the lock on `fd` (waiting unless `how` has LOCK_NB): false when
// LOCK_NB found it held elsewhere.
PlatformResult<bool> lock(const UniqueFd& fd, int how, const std::filesystem::path& path) {
  while (::flock(fd.get(), how) != 0) {
    if (errno == EINTR) continue;
    if ((how & LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
    return std::unexpected(PlatformError::last_os_error("cannot lock " + path.string()));
  }
  return true;
}

// Whether the file open at `fd` is still the one at `path`: a holder that
// removed its lock file before letting go leaves a lock on a file nobody
// else can open.
bool still_at_path(const UniqueFd& fd, const std::filesystem::path& path) {
  struct stat open_file {};
  return ::fstat(fd.get(), &open_file) == 0 && same_file(open_file, path);
}

// Opens (creating) the lock file at `path` and takes the lock `how` on it,
// again on a fresh open when the file was removed meanwhile (or a FIFO,
// socket or device in its place was moved aside): nullopt when LOCK_NB
// found it held elsewhere.
PlatformResult<std::optional<UniqueFd>> lock_file(const std::filesystem::path& path, int how) {
  for (int set_aside = 0;;) {
    auto fd = open_lock_file(path);
    if (!fd && set_aside < 3 && set_special_file_aside(path)) {
      ++set_aside;
      continue;
    }
    if (!fd) return std::unexpected(fd.error());
    auto held = lock(*fd, how, path);
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::optional<UniqueFd>();
    if (still_at_path(*fd, path)) return std::optional<UniqueFd>(std::move(*fd));
  }
}

}  // namespace

PlatformResult<void> FileLock::write_note(std::string_view text) const {
  if (!fd_) return std::unexpected(PlatformError::from_errno(EBADF, "lock not held"));
  if (::ftruncate(fd_.get(), 0) != 0)
    return std::unexpected(PlatformError::last_os_error("truncate " + path_.string()));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(PlatformError::last_os_error("write " + path_.string()));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

PlatformResult<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  auto fd = lock_file(path, LOCK_EX);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(std::move(**fd), path);
}

PlatformResult<FileLock> FileLock::acquire_folder(const std::filesystem::path& path) {
  auto fd = open_for_lock(path, O_RDONLY | O_DIRECTORY, "cannot open folder ");
  if (!fd) return std::unexpected(fd.error());
  if (auto held = lock(*fd, LOCK_EX, path); !held) return std::unexpected(held.error());
  return FileLock(std::move(*fd), path);
}

PlatformResult<std::optional<FileLock>> FileLock::try_acquire_folder(const std::filesystem::path& path) {
  auto fd = open_for_lock(path, O_RDONLY | O_DIRECTORY, "cannot open folder ");
  if (!fd) return std::unexpected(fd.error());
  auto held = lock(*fd, LOCK_EX | LOCK_NB, path);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(std::move(*fd), path));
}

namespace {

// `try_once` until it takes the lock or fails, at growing pauses, for at
// most `bound`: nullopt once that passed.
template <class Try>
PlatformResult<std::optional<FileLock>> try_within(std::chrono::milliseconds bound, const Try& try_once) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (auto pause = std::chrono::milliseconds(5);; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    auto tried = try_once();
    if (!tried || *tried) return tried;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::optional<FileLock>();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
  }
}

}  // namespace

PlatformResult<std::optional<FileLock>> FileLock::acquire_folder_within(const std::filesystem::path& path,
                                                                        std::chrono::milliseconds bound) {
  return try_within(bound, [&] { return try_acquire_folder(path); });
}

PlatformResult<std::optional<FileLock>> FileLock::acquire_within(const std::filesystem::path& path,
                                                                 std::chrono::milliseconds bound) {
  return try_within(bound, [&] { return try_acquire(path); });
}

PlatformResult<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  auto fd = lock_file(path, LOCK_EX | LOCK_NB);
  if (!fd) return std::unexpected(fd.error());
  if (!*fd) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(std::move(**fd), path));
}

PlatformResult<std::optional<FileLock>> FileLock::try_acquire_shared(const std::filesystem::path& path) {
  auto fd = lock_file(path, LOCK_SH | LOCK_NB);
  if (!fd) return std::unexpected(fd.error());
  if (!*fd) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(std::move(**fd), path));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_) {
    // Unlock explicitly: a forked child may share the open file description,
    // and closing our descriptor alone would leave the lock held.
    ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
  }
}

void FileLock::remove() {
  if (fd_ && still_at_path(fd_, path_)) ::unlink(path_.c_str());
  release();
}

}  // namespace kyt::platform
