/*
 * Fills closed descriptors from 0 upward because open() returns the lowest free number: with 0 and
 * 2 closed, the first open gives 0 and the second gives 2.
 */
#include "kyt-platform/standard_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kyt::platform {

std::expected<void, std::string> ensure_standard_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means closed; any other outcome leaves the descriptor alone.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower descriptors are open by now, so /dev/null lands on `fd`.
    int opened;
    do {
      opened = ::open("/dev/null", O_RDWR);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) return std::unexpected(std::string("cannot open /dev/null: ") + std::strerror(errno));
    if (opened != fd) {
      const int moved = ::dup2(opened, fd);
      ::close(opened);
      if (moved < 0) return std::unexpected(std::string("cannot move /dev/null into place: ") + std::strerror(errno));
    }
  }
  return {};
}

}  // namespace kyt::platform
