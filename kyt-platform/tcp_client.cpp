/*
 * Opens TCP connections to numeric IPv4 addresses with a time limit. connect_tcp parses the text
 * before it creates a socket, connects in non-blocking mode so that poll can bound the wait, then
 * returns the stream in blocking mode with both port numbers. reset_on_close is a separate switch,
 * to be set before the stream closes.
 */
#include "kyt-platform/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

namespace kyt::platform {

namespace {

std::optional<sockaddr_in> parse_ipv4_address(std::string_view text) {
  // Splitting at the last colon makes "::1:80" the host "::1" and port 80; inet_pton then refuses
  // the host.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Parsing into an unsigned takes no minus sign, and the end check refuses leftovers: "80x" stops
  // at the x.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 || port > 65535)
    return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only numeric dotted addresses pass; no name is looked up, so "localhost" fails here.
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return sa;
}

// Connects the blocking socket `fd` without waiting longer than `timeout`;
// the socket is blocking again afterwards.
PlatformResult<void> connect_within(int fd, const sockaddr_in& sa, std::chrono::milliseconds timeout,
                                    const std::string& what) {
  // Kept so that a successful connect can put back exactly the flags the socket had.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // EINPROGRESS means the handshake goes on in the background; any other error is final.
    if (errno != EINPROGRESS) return std::unexpected(PlatformError::last_os_error("cannot connect to " + what));
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(PlatformError::last_os_error("cannot connect to " + what));
    if (ready == 0)
      return std::unexpected(PlatformError::make(PlatformErrc::TimedOut, "connecting to " + what + " timed out"));
    // poll also reports the socket ready when the connection failed, so SO_ERROR has to tell a
    // refusal from a success.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
      return std::unexpected(PlatformError::last_os_error("cannot connect to " + what));
    if (err != 0) return std::unexpected(PlatformError::from_errno(err, "cannot connect to " + what));
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

}  // namespace

PlatformResult<TcpConnection> connect_tcp(std::string_view address, std::chrono::milliseconds timeout) {
  const std::string what(address);
  auto sa = parse_ipv4_address(address);
  if (!sa) {
    return std::unexpected(PlatformError::make(PlatformErrc::InvalidInput, "not an IPv4 address and port: " + what));
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(PlatformError::last_os_error("cannot create a TCP socket"));
  // The stream holds the descriptor before the connect, so the failure return below needs no close
  // of its own.
  TcpConnection out{LocalStream(fd), 0, ntohs(sa->sin_port)};
  if (auto connected = connect_within(fd, *sa, timeout, what); !connected) return std::unexpected(connected.error());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The system picked the local port during the connect, so it can be read only now.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) out.local_port = ntohs(local.sin_port);
  return out;
}

void reset_on_close(const LocalStream& stream) {
  // Lingering switched on with zero seconds makes close drop unsent data and send a reset.
  linger reset{1, 0};
  ::setsockopt(stream.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

}  // namespace kyt::platform
