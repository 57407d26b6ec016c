#include "kyt-term/pty_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kyt::term {
namespace {

std::error_code io_errno_code(int err) { return {err, std::generic_category()}; }

}  // namespace

// ---- writer -------------------------------------------------------------------


SurfaceResult<void> PtyWriter::write(std::span<const std::uint8_t> bytes) {
  return write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), WriteProgress{});
}

SurfaceResult<void> PtyWriter::write(std::string_view bytes, const WriteProgress& progress) {
  std::lock_guard lock(mu_);
  if (!queued_.empty()) {
    auto r = write_waiting(queued_);
    queued_.clear();
    queued_flag_.store(false);
    if (!r) return r;
  }
  return write_waiting(bytes, progress ? &progress : nullptr);
}

// Writes everything, waiting for room with poll(). A hang-up ends the wait
// with EIO: Linux otherwise keeps taking input for a terminal nobody holds.
SurfaceResult<void> PtyWriter::write_waiting(std::string_view bytes, const WriteProgress* progress) {
  pollfd pfd{fd_.get(), POLLOUT, 0};
  if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0) {
    return std::unexpected(SurfaceError::io(io_errno_code(EIO)));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      if (progress != nullptr) (*progress)(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(SurfaceError::io(io_errno_code(errno)));
    // No room: the program is not reading. Wait for room or the hang-up.
    pfd = {fd_.get(), POLLOUT, 0};
    if (::poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SurfaceError::io(io_errno_code(errno)));
    }
    if ((pfd.revents & (POLLHUP | POLLERR)) != 0) {
      return std::unexpected(SurfaceError::io(io_errno_code(EIO)));
    }
  }
  return {};  // a pty has no user-space buffer to flush
}

void PtyWriter::write_queued_now() {
  while (!queued_.empty()) {
    ssize_t n = ::write(fd_.get(), queued_.data(), queued_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // No room (the program is not reading its input), or the terminal is
      // gone: keep what is left for later, when there is something to keep.
      if (n < 0 && errno != EAGAIN) queued_.clear();
      break;
    }
    queued_.erase(0, static_cast<std::size_t>(n));
  }
  queued_flag_.store(!queued_.empty());
}

bool PtyWriter::write_soon(std::string_view bytes) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (queued_.size() + bytes.size() <= kMaxQueued) queued_ += bytes;
  write_queued_now();
  return true;
}

bool PtyWriter::flush_soon() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  write_queued_now();
  return true;
}

// ---- reader -------------------------------------------------------------------


std::expected<std::size_t, std::error_code> PtyReader::read(
    std::span<std::uint8_t> buf, std::optional<std::chrono::milliseconds> timeout) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // Linux reports the hang-up of the terminal's last slave holder as EIO:
    // that is the end of the program's output.
    if (errno == EIO) return 0;
    if (errno != EAGAIN) return std::unexpected(io_errno_code(errno));
    pollfd pfd{fd_.get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, timeout ? static_cast<int>(timeout->count()) : -1);
    if (ready < 0) return std::unexpected(io_errno_code(errno));
    if (ready == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
  }
}

}  // namespace kyt::term
