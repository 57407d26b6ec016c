/*
 * Tells a folder or file that is missing from one that is there but closed. The probes find out by
 * opening, not by looking at mode bits, and the descriptor is closed again on return. ENOENT and
 * ENOTDIR count as missing throughout; other errors become a "cannot read" line.
 */
#include "kyt-platform/folder_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "kyt-platform/unique_fd.h"

namespace kyt::platform {

namespace fs = std::filesystem;

namespace {

std::string cannot_read(const fs::path& dir, int err) { return "cannot read " + dir.string() + ": " + std::strerror(err); }

bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

std::optional<std::string> unreadable_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (fd || missing(errno)) return std::nullopt;
  return cannot_read(dir, errno);
}

std::optional<std::string> unreadable_file(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd || missing(errno)) return std::nullopt;
  return cannot_read(file, errno);
}

std::optional<std::string> unreadable_folder_on_way(const fs::path& root, const fs::path& dir) {
  const fs::path rel = dir.lexically_relative(root);
  // The relative path is empty when only one of the two is absolute, and starts with ".." when
  // `dir` lies outside `root`. For `dir` equal to `root` it is ".", which the loop skips.
  if (rel.empty() || *rel.begin() == "..") return unreadable_folder(dir);
  fs::path at = root;
  if (auto closed = unreadable_folder(at)) return closed;
  for (const fs::path& part : rel) {
    if (part == ".") continue;
    at /= part;
    UniqueFd fd(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (fd) continue;
    if (missing(errno)) return std::nullopt;
    return cannot_read(at, errno);
  }
  return std::nullopt;
}

std::expected<std::vector<fs::directory_entry>, std::string> list_folder(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return out;
  // A failed increment also ends the loop, so `ec` has to be looked at after it, or a listing cut
  // short would pass for a whole one.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  if (ec) return std::unexpected("cannot read " + dir.string() + ": " + ec.message());
  return out;
}

}  // namespace kyt::platform
