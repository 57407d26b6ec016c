/*
 * Sends one SNTP request per resolved address of a server until one gives a usable time.
 * `ntp_query` splits and checks the text, resolves it and sorts the addresses by family, and `ask`
 * does one exchange on a fresh UDP socket. Each failure, from parsing to a short reply, ends as an
 * empty optional without a reason.
 */
#include "kyt-pairing/ntp_query.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "kyt-platform/unique_fd.h"

namespace kyt::pairing {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Brackets keep an IPv6 literal's colons apart from the port's: "[::1]:123" gives "::1" and "123",
// while "::1:123" has more than one colon and is refused.
std::optional<HostPort> split_host_port(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  // The number serves just as a check, since the port travels on as text. `from_chars` must
  // consume all of it, so "12x" fails, and "99999" parses but exceeds 65535.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

std::optional<std::uint64_t> ask(const sockaddr* addr, socklen_t len, int family, std::chrono::milliseconds timeout) {
  platform::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  // Zero address and port bind to the wildcard address and a port the kernel picks.
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(family);
  const socklen_t local_len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), local_len) != 0) return std::nullopt;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // 1500 ms becomes 1 s and 500000 µs. A zero timeval would mean waiting without limit, so
  // `timeout` must be at least 1 ms.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::nullopt;
  if (::connect(fd.get(), addr, len) != 0) return std::nullopt;
  std::array<std::uint8_t, 48> request{};
  request[0] = 0x23;  // leap 0, version 4, mode 3 (client)
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::nullopt;
  std::array<std::uint8_t, 48> reply{};
  const ssize_t n = ::recv(fd.get(), reply.data(), reply.size(), 0);
  // The transmit seconds occupy bytes 40 to 43, so 44 bytes suffice.
  if (n < 44) return std::nullopt;
  const std::uint64_t secs = (std::uint64_t(reply[40]) << 24) | (std::uint64_t(reply[41]) << 16) |
                             (std::uint64_t(reply[42]) << 8) | std::uint64_t(reply[43]);
  // Tested before the unsigned subtraction, which would otherwise wrap to a huge time.
  if (secs < kNtpUnixOffset) return std::nullopt;
  return secs - kNtpUnixOffset;
}

}  // namespace

std::optional<std::uint64_t> ntp_query(std::string_view server, std::chrono::milliseconds timeout) {
  const auto hp = split_host_port(server);
  if (!hp) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found) != 0) return std::nullopt;
  // These pointers lead into the `found` list, which must therefore outlive the loop over them.
  std::vector<const addrinfo*> order;
  for (int family : {AF_INET, AF_INET6})
    for (const addrinfo* a = found; a; a = a->ai_next)
      if (a->ai_family == family) order.push_back(a);
  std::optional<std::uint64_t> answer;
  for (const addrinfo* a : order)
    if ((answer = ask(a->ai_addr, a->ai_addrlen, a->ai_family, timeout))) break;
  ::freeaddrinfo(found);
  return answer;
}

}  // namespace kyt::pairing
