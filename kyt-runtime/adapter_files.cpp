#include "kyt-runtime/adapter_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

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

namespace {

// `path` opened for reading when it is a regular file, with its size. Opened
// without waiting: a FIFO would otherwise block the open until a writer
// came. Anything else is refused (nullopt, nothing read) before any read.
struct OpenedRegular {
  int fd;
  std::uint64_t size;
};
std::expected<std::optional<OpenedRegular>, FileReadError> open_regular(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return os_failure(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return os_failure(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::optional<OpenedRegular>();
  }
  return std::optional<OpenedRegular>(OpenedRegular{fd, static_cast<std::uint64_t>(st.st_size)});
}

}  // namespace

std::expected<std::string, FileReadError> read_regular_utf8_file(const std::filesystem::path& path) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::unexpected(FileReadError{0, "not a regular file"});
  bool over = false;
  return read_all((*opened)->fd, std::string::npos, &over);
}

std::expected<std::string, FileReadError> read_manifest_file(const std::filesystem::path& path) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::string shown = proto::utf8_lossy(path.native());
  if (!*opened) return std::unexpected(FileReadError{0, fmt::format("manifest {} is not a regular file", shown)});
  bool over = (*opened)->size > kMaxManifestBytes;
  std::expected<std::string, FileReadError> text;
  if (over) {
    ::close((*opened)->fd);
  } else {
    text = read_all((*opened)->fd, kMaxManifestBytes, &over);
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
