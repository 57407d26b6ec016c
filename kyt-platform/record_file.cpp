#include "kyt-platform/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace kyt::platform {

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
  // O_NONBLOCK: opening a FIFO for reading waits for a writer without it;
  // O_NOCTTY: a terminal device never becomes this process's terminal.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == RecordLinks::Refuse) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && links == RecordLinks::Refuse) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(PlatformError{PlatformErrc::Io, ELOOP, "a symbolic link, not a regular file"});
      }
    }
    // A socket (or a device without its driver) cannot be opened at all.
    if (err == ENXIO || err == ENODEV) {
      struct stat st {};
      const int looked = links == RecordLinks::Refuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
      if (looked == 0 && !S_ISREG(st.st_mode)) {
        return std::unexpected(
            PlatformError::make(PlatformErrc::Io, file_kind_text(st.st_mode) + ", not a regular file"));
      }
    }
    return std::unexpected(PlatformError::from_errno(err));
  }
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

PlatformResult<std::string> read_open_record(int fd, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PlatformError::last_os_error());
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      return std::unexpected(
          PlatformError::make(PlatformErrc::Io, fmt::format("larger than {} bytes, the most it may hold", limit)));
    }
  }
  return out;
}

PlatformResult<std::string> read_record(const std::filesystem::path& path, RecordLinks links, std::size_t limit) {
  auto fd = open_record(path, links);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_open_record(fd->get(), limit);
}

std::string read_record_or_empty(const std::filesystem::path& path, RecordLinks links) {
  return read_record(path, links).value_or(std::string());
}

std::string record_failure_text(std::string_view verb, const std::filesystem::path& path,
                                const PlatformError& error) {
  // A bare OS error reads as its text; a kind or size says "it is …".
  if (error.os_error != 0 && error.detail.empty()) {
    return fmt::format("{} {}: {}", verb, path.string(), error.message());
  }
  return fmt::format("{} {}: it is {}", verb, path.string(), error.detail);
}

}  // namespace kyt::platform
