/*
 * Opens, reads and appends to files that must be regular ones, and answers anything else at the
 * path with an error naming its kind. The readers that take a path open it through open_record_at,
 * which checks the open descriptor, and then read from that same descriptor, so a rename in
 * between cannot swap the file. Whole reads fail past a byte limit; tail reads keep only the last
 * whole lines. Appending has its own opener, which can move a FIFO, socket or device out of the
 * way and try again.
 */
#include "kyt-platform/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "kyt-platform/invoker_ownership.h"

namespace kyt::platform {

// The article belongs to the text because callers set it straight into a sentence, as in "a FIFO,
// not a regular file".
std::string file_kind_text(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a file of an unknown kind";
}

PlatformResult<UniqueFd> open_record(const std::filesystem::path& path, RecordLinks links) {
  return open_record_at(AT_FDCWD, path.c_str(), links);
}

PlatformResult<UniqueFd> open_record_at(int dirfd, const char* name, RecordLinks links) {
  // O_NONBLOCK: opening a FIFO for reading waits for a writer without it;
  // O_NOCTTY: a terminal device never becomes this process's terminal.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // This concerns the last part of the name only; links among the folders before it are still
  // followed.
  if (links == RecordLinks::Refuse) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::openat(dirfd, name, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // ELOOP also comes from a loop of links among the folders, so the name itself is looked at
    // before it is called a link.
    if (err == ELOOP && links == RecordLinks::Refuse) {
      struct stat st {};
      if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(PlatformError{PlatformErrc::Io, ELOOP, "a symbolic link, not a regular file"});
      }
    }
    // A socket (or a device without its driver) cannot be opened at all.
    if (err == ENXIO || err == ENODEV) {
      struct stat st {};
      // Follows links just as the open did, so the kind named is that of the file the open
      // reached.
      const int looked = ::fstatat(dirfd, name, &st, links == RecordLinks::Refuse ? AT_SYMLINK_NOFOLLOW : 0);
      if (looked == 0 && !S_ISREG(st.st_mode)) {
        return std::unexpected(
            PlatformError::make(PlatformErrc::Io, file_kind_text(st.st_mode) + ", not a regular file"));
      }
    }
    return std::unexpected(PlatformError::from_errno(err));
  }
  // Owns the descriptor from here, so each early return below closes it.
  UniqueFd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(PlatformError::last_os_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(PlatformError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(PlatformError::make(PlatformErrc::Io, file_kind_text(st.st_mode) + ", not a regular file"));
  }
  // A regular file never waits; reads from here on are plain ones.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return held;
}

namespace {

// The code and the text go together: is_past_size_bound needs EFBIG and a detail that is not
// empty.
PlatformError past_bound(std::size_t limit) {
  return PlatformError{PlatformErrc::Io, EFBIG, fmt::format("larger than {} bytes, the most it may hold", limit)};
}

}  // namespace

bool is_past_size_bound(const PlatformError& error) { return error.os_error == EFBIG && !error.detail.empty(); }

PlatformResult<std::string> read_open_record(int fd, std::size_t limit) {
  // A file already past the bound (a sparse one of gigabytes among them) is
  // refused before a byte of it is read.
  struct stat st {};
  // A size of 0 proves nothing, as files under /proc report it whatever they hold; those, and a
  // failed fstat, are left to the count in the loop.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uintmax_t>(st.st_size) > limit) {
    return std::unexpected(past_bound(limit));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PlatformError::last_os_error());
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Catches a file that grew after the fstat. Exactly `limit` bytes still pass, and `out`
    // overshoots by at most one buffer.
    if (out.size() > limit) return std::unexpected(past_bound(limit));
  }
  return out;
}

PlatformResult<std::string> read_record(const std::filesystem::path& path, RecordLinks links, std::size_t limit) {
  auto fd = open_record(path, links);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_open_record(fd->get(), limit);
}

PlatformResult<std::string> read_record_tail(const std::filesystem::path& path, RecordLinks links,
                                             std::size_t max_bytes) {
  auto fd = open_record(path, links);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(PlatformError::last_os_error());
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  // With size 100 and max_bytes 10, the read takes 11 bytes from offset 89. If byte 89 is a
  // newline, only it is erased and all 10 bytes stay; otherwise the broken first line goes too.
  // The subtraction cannot wrap, since a cut means size is at least max_bytes + 1.
  const bool cut = size > max_bytes;
  // From the byte before the last `max_bytes`: when it ends a line, the
  // first line read whole is kept.
  const off_t from = cut ? static_cast<off_t>(size - max_bytes - 1) : 0;
  std::string out(cut ? max_bytes + 1 : static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd->get(), out.data() + got, out.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PlatformError::last_os_error());
    // The file shrank since the fstat; the resize below drops the unfilled zero bytes.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  if (!cut) return out;
  const std::size_t nl = out.find('\n');
  // One line fills the whole window, so there is no whole line to give.
  if (nl == std::string::npos) return std::string();
  out.erase(0, nl + 1);
  return out;
}

// Any failure, an oversized file included, looks the same to the caller as an empty record.
std::string read_record_or_empty(const std::filesystem::path& path, RecordLinks links) {
  return read_record(path, links).value_or(std::string());
}

// True means the path is worth opening again: the file was moved, or had vanished by the time of
// the rename. Regular files, folders and links are never moved.
bool set_special_file_aside(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    return false;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string aside = path.string() + ".damaged-" + std::to_string(ms);
  if (::rename(path.c_str(), aside.c_str()) != 0) return errno == ENOENT;
  const std::string line = fmt::format("kyt: {} was {}, not a regular file; moved aside to {}\n", path.string(),
                                       file_kind_text(st.st_mode), aside);
  [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
  return true;
}

int open_append_file(const std::filesystem::path& path, mode_t mode) {
  // At most two files are set aside, so the third failed open ends the loop even if special files
  // keep appearing.
  for (int set_aside = 0;; ++set_aside) {
    const int fd =
        open_made(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    // An open that succeeded on the wrong kind left no errno, so one is chosen here; it is kept in
    // `err` because the calls below may overwrite errno.
    const int err = fd >= 0 ? (S_ISDIR(st.st_mode) ? EISDIR : EINVAL) : errno;
    if (fd >= 0) ::close(fd);
    // ENXIO: a FIFO nobody reads; a socket cannot be opened at all.
    if (set_aside < 2 && err != ELOOP && set_special_file_aside(path)) continue;
    errno = err;
    return -1;
  }
}

// Details must read on after "it is", as in "cannot read /x: it is a FIFO, not a regular file".
std::string record_failure_text(std::string_view verb, const std::filesystem::path& path,
                                const PlatformError& error) {
  // A bare OS error reads as its text; a kind or size says "it is …".
  if (error.os_error != 0 && error.detail.empty()) {
    return fmt::format("{} {}: {}", verb, path.string(), error.message());
  }
  return fmt::format("{} {}: it is {}", verb, path.string(), error.detail);
}

}  // namespace kyt::platform
