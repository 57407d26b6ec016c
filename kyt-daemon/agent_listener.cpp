/*
 * Takes message frames from loopback TCP connections, one per connection, and answers with an ack
 * byte only when the caller asks for it. Binding comes first and ends with the chosen port being
 * recorded in the registry; each accepted connection then passes, still open, to a ReceivedFrame,
 * whose holder decides between an ack and a bare close. Both classes own a descriptor, with -1 for
 * none, so a moved-from object closes nothing.
 */
#include "kyt-daemon/agent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kyt-store/agent_registry.h"

namespace kyt::daemon {

namespace {

// True when the peer has reset the connection. A sender that stopped
// waiting for the ack resets it and spools the message; the frame it wrote
// before stays readable here, and must not be shown a second time.
bool peer_reset(int fd) {
  char c;
  ssize_t k;
  do {
    // MSG_PEEK leaves the byte in the queue, and MSG_DONTWAIT keeps an idle but open connection
    // from blocking here.
    k = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (k < 0 && errno == EINTR);
  // A result of 0, the peer's orderly end of sending, is no reset: that sender may still be
  // waiting for the ack.
  return k < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

}  // namespace

ReceivedFrame::ReceivedFrame(ReceivedFrame&& other) noexcept
    : message_(std::move(other.message_)), fd_(other.fd_) {
  other.fd_ = -1;
}

ReceivedFrame& ReceivedFrame::operator=(ReceivedFrame&& other) noexcept {
  if (this != &other) {
    // Must come before fd_ is overwritten, or the old connection would leak; its sender gets no
    // ack.
    if (fd_ >= 0) ::close(fd_);
    message_ = std::move(other.message_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ReceivedFrame::~ReceivedFrame() {
  if (fd_ >= 0) ::close(fd_);
}

bool ReceivedFrame::acknowledge() {
  if (fd_ < 0) return false;
  ssize_t k;
  do {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE, which by
    // default ends the process.
    k = ::send(fd_, &kFrameAck, 1, MSG_NOSIGNAL);
  } while (k < 0 && errno == EINTR);
  ::close(fd_);
  // A second call now returns false, and the destructor cannot close a number the kernel has since
  // given to another descriptor.
  fd_ = -1;
  return k == 1;
}

std::uint32_t AgentListener::poll_ms_for(std::chrono::nanoseconds timeout) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms < 0) return 0;
  // Fractions are dropped: 1,999,999 ns gives 1 ms, and 999,999 ns gives 0, a poll that does not
  // wait. The cap matters because poll takes an int, where a larger value would turn negative and
  // wait without limit.
  return static_cast<std::uint32_t>(ms > kMax ? kMax : ms);
}

std::expected<AgentListener, std::string> AgentListener::bind_for(std::string id,
                                                                  std::chrono::nanoseconds timeout,
                                                                  std::filesystem::path registry_dir) {
  return bind(std::move(id), poll_ms_for(timeout), std::move(registry_dir));
}

std::expected<AgentListener, std::string> AgentListener::bind(std::string id,
                                                              std::uint32_t poll_timeout_ms,
                                                              std::filesystem::path registry_dir) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("Failed to bind TCP listener: {}", std::strerror(errno)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, since close may change errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("Failed to bind TCP listener: {}", std::strerror(err)));
  }
  socklen_t len = sizeof sa;
  // Port 0 let the kernel choose, so the real port has to be read back before it can be
  // registered.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("Failed to get local address: {}", std::strerror(err)));
  }
  std::string address = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  // The socket already listens here, so a sender that reads the new row at once can connect.
  if (auto r = store::AgentRegistry::register_agent(id, address, registry_dir); !r) {
    ::close(fd);
    return std::unexpected(fmt::format("Failed to register address: {}", r.error().message()));
  }
  return AgentListener(std::move(id), std::move(registry_dir), poll_timeout_ms, fd, std::move(address));
}

AgentListener::AgentListener(AgentListener&& other) noexcept
    : id_(std::move(other.id_)), registry_dir_(std::move(other.registry_dir_)),
      poll_timeout_ms_(other.poll_timeout_ms_), fd_(other.fd_), address_(std::move(other.address_)),
      removed_(other.removed_) {
  other.fd_ = -1;
  // Keeps the moved-from object's destructor from deleting the row that the new owner still needs.
  other.removed_ = true;
}

AgentListener::~AgentListener() {
  unregister();
  if (fd_ >= 0) ::close(fd_);
}

void AgentListener::unregister() {
  if (removed_) return;
  removed_ = true;
  // Only our own row: a later listener of the same id (another process)
  // has written its own address and must stay reachable.
  (void)store::AgentRegistry::remove_unchanged(id_, address_, static_cast<std::uint32_t>(::getpid()),
                                               registry_dir_);
}

std::optional<ReceivedFrame> AgentListener::accept_one_frame() {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(poll_timeout_ms_));
  // An interrupted or failed poll looks the same to the caller as a time-out.
  if (r <= 0 || !(p.revents & POLLIN)) return std::nullopt;
  int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return std::nullopt;
  // The deadline starts after the accept, so with a 200 ms poll one call can take about 2200 ms.
  auto msg = read_agent_frame(conn, std::chrono::steady_clock::now() + kFrameReadDeadline);
  if (!msg || peer_reset(conn)) {
    ::close(conn);
    return std::nullopt;
  }
  return ReceivedFrame(std::move(*msg), conn);
}

}  // namespace kyt::daemon
