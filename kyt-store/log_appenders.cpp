/*
 * Appends lines to log files inside a folder that is made on demand. Every call ends in
 * append_log_line, which opens the file, writes the text with its line feed and closes it again,
 * so no descriptor or other state is kept between calls. The record writer first turns its three
 * texts into one line of compact JSON.
 */
#include "kyt-store/log_appenders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kyt-json/json_writer.h"
#include "kyt-platform/record_file.h"
#include "kyt-store/atomic_file.h"

namespace kyt::store {

StoreResult<void> append_log_line(const std::filesystem::path& folder, std::string_view file_name,
                                  std::string_view text) {
  if (auto r = create_dir_all(folder); !r) return r;
  const auto file = folder / file_name;
  int fd = platform::open_append_file(file, 0600);
  if (fd < 0) return std::unexpected(StoreError::from_errno(errno, "open " + file.string()));
  std::string line(text);
  // Empty text still adds a line, holding only the line feed. Line feeds inside the text are kept,
  // so "c\nd" becomes two lines.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::string_view rest = line;
  // A write may take only part of the bytes; the loop goes on from the first one not yet written.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(StoreError::from_errno(err, "append " + file.string()));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // An interrupted close is not an error here, since write has already accepted all the bytes.
  if (::close(fd) != 0 && errno != EINTR)
    return std::unexpected(StoreError::from_errno(errno, "append " + file.string()));
  return {};
}

StoreResult<void> append_history_log(const std::filesystem::path& folder, std::string_view text) {
  return append_log_line(folder, "history.log", text);
}

StoreResult<void> append_digest_log(const std::filesystem::path& folder, std::string_view text) {
  return append_log_line(folder, "digest.log", text);
}

StoreResult<void> write_digest_log_record(const std::filesystem::path& folder,
                                          std::string_view kind, std::string_view body,
                                          std::string_view ts) {
  json::Object record;
  record.push_back(json::Member{"context_kind", json::Value(kind)});
  record.push_back(json::Member{"body", json::Value(body)});
  record.push_back(json::Member{"ts", json::Value(ts)});
  // JSON escapes line feeds inside the strings, so a body of several lines still takes one line of
  // the log.
  const std::string line = json::to_string(json::Value(std::move(record)));
  return append_log_line(folder, "digest.log", line);
}

}  // namespace kyt::store
