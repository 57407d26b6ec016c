#include "kyt-platform/folder_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kyt-platform/unique_fd.h"

namespace kyt::platform {

std::optional<std::string> unreadable_folder(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (fd || errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  return "cannot read " + dir.string() + ": " + std::strerror(errno);
}

}  // namespace kyt::platform
