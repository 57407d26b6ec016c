#include "kyt-runtime/adapter_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kyt-codec/utf8.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-platform/platform_error.h"

namespace kyt::runtime {

bool FileReadError::not_found() const { return os_error == ENOENT || os_error == ENOTDIR; }

std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path) {
  const auto fail = [](int err) { return std::unexpected(FileReadError{err, platform::os_error_text(err)}); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!proto::utf8_valid(out)) {
    return std::unexpected(FileReadError{0, "stream did not contain valid UTF-8"});
  }
  return out;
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
