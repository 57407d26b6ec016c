#include "kyt-runtime/adapter_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-platform/platform_error.h"

namespace kyt::runtime {

bool FileReadError::not_found() const { return os_error == ENOENT || os_error == ENOTDIR; }

namespace {

std::unexpected<FileReadError> os_failure(int err) { return std::unexpected(FileReadError{err, platform::os_error_text(err)}); }

// Reads `fd` to its end, or until more than `limit` bytes came (then
// `*over` is set), and closes it.
std::expected<std::string, FileReadError> read_all(int fd, std::size_t limit, bool* over) {
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return os_failure(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      *over = true;
      break;
    }
  }
  ::close(fd);
  if (!*over && !proto::utf8_valid(out)) {
    return std::unexpected(FileReadError{0, "stream did not contain valid UTF-8"});
  }
  return out;
}

}  // namespace

std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  bool over = false;
  return read_all(fd, std::string::npos, &over);
}

std::expected<std::string, FileReadError> read_manifest_file(const std::filesystem::path& path) {
  // Opened without waiting: a FIFO would otherwise block the open until a
  // writer came. Anything but a regular file is refused before any read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return os_failure(errno);
  const std::string shown = proto::utf8_lossy(path.native());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return os_failure(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileReadError{0, fmt::format("manifest {} is not a regular file", shown)});
  }
  bool over = static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes;
  std::expected<std::string, FileReadError> text;
  if (over) {
    ::close(fd);
  } else {
    text = read_all(fd, kMaxManifestBytes, &over);
  }
  if (over) {
    return std::unexpected(FileReadError{
        0, fmt::format("manifest {} is larger than 1 MiB ({} bytes), the most a manifest may hold", shown,
                       kMaxManifestBytes)});
  }
  return text;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void notice(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)platform::write_stderr(text);
}

}  // namespace kyt::runtime
