#include "kyt-runtime/adapter_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-platform/platform_error.h"
#include "kyt-platform/record_file.h"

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
  auto text = platform::read_record(path, platform::RecordLinks::Follow, kMaxTextFileBytes);
  if (!text) {
    const platform::PlatformError& e = text.error();
    if (e.os_error != 0 && e.detail.empty()) return os_failure(e.os_error);
    return std::unexpected(FileReadError{0, fmt::format("it is {}", e.detail)});
  }
  if (!proto::utf8_valid(*text)) return std::unexpected(FileReadError{0, "stream did not contain valid UTF-8"});
  return std::move(*text);
}

namespace {

// `path` opened for reading when it is a regular file, with its size, or
// what it is instead ("a FIFO, not a regular file"): opened as a record, so
// a FIFO, socket or device is refused at once and never waited on. With
// `links` Refuse, a symbolic link at `path` is refused as well.
struct OpenedRegular {
  int fd;
  std::uint64_t size;
};
struct NotRegular {
  std::string text;
};
std::expected<std::variant<OpenedRegular, NotRegular>, FileReadError> open_regular(const std::filesystem::path& path,
                                                                                   platform::RecordLinks links) {
  auto fd = platform::open_record(path, links);
  if (!fd) {
    const platform::PlatformError& e = fd.error();
    if (e.os_error == EISDIR) return NotRegular{"a folder, not a regular file"};
    if (e.os_error != 0 && e.detail.empty()) return os_failure(e.os_error);
    return NotRegular{e.detail};
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_failure(errno);
  return OpenedRegular{fd->release(), static_cast<std::uint64_t>(st.st_size)};
}

// A regular file of at most 1 MiB as UTF-8 text; `refusal` makes the text
// of a refusal from what the file is ("a FIFO, not a regular file", "larger
// than 1 MiB (…)").
std::expected<std::string, FileReadError> read_small_file(const std::filesystem::path& path, std::string_view what,
                                                          platform::RecordLinks links,
                                                          const std::function<std::string(std::string_view)>& refusal) {
  static_assert(kMaxManifestBytes == kMaxStringFileBytes, "one text for both bounds");
  auto opened = open_regular(path, links);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (const auto* odd = std::get_if<NotRegular>(&*opened)) return std::unexpected(FileReadError{0, refusal(odd->text)});
  const OpenedRegular file = std::get<OpenedRegular>(*opened);
  bool over = file.size > kMaxManifestBytes;
  std::expected<std::string, FileReadError> text;
  if (over) {
    ::close(file.fd);
  } else {
    text = read_all(file.fd, kMaxManifestBytes, &over);
  }
  if (over) {
    return std::unexpected(FileReadError{
        0, refusal(fmt::format("larger than 1 MiB ({} bytes), the most a {} may hold", kMaxManifestBytes, what))});
  }
  return text;
}

}  // namespace

std::expected<std::string, FileReadError> read_string_file(const std::filesystem::path& path) {
  return read_small_file(path, "string file", platform::RecordLinks::Follow,
                         [](std::string_view why) { return std::string(why); });
}

std::expected<std::string, FileReadError> read_manifest_file(const std::filesystem::path& path) {
  const std::string shown = proto::utf8_lossy(path.native());
  // A manifest is the adapter's own file: a link to another file is refused,
  // so nothing of a file that is not the adapter's is ever read or quoted.
  return read_small_file(path, "manifest", platform::RecordLinks::Refuse,
                         [&](std::string_view why) { return fmt::format("manifest {} is {}", shown, why); });
}

std::optional<std::string> string_file_refusal(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return platform::file_kind_text(st.st_mode) + ", not a regular file";
  if (std::cmp_greater(st.st_size, kMaxStringFileBytes))
    return fmt::format("larger than 1 MiB ({} bytes), the most a string file may hold", kMaxStringFileBytes);
  return std::nullopt;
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
