/*
 * Copies addresses between SocketAddr, which keeps its port in host byte order, and the socket
 * structures, which keep theirs in network order, while the address bytes go over unchanged.
 */
#include "kyt-net/sock_addr.h"

#include <algorithm>
#include <cstring>

namespace kyt::net {

RawSockAddr to_raw(const proto::SocketAddr& a) {
  RawSockAddr r;
  if (a.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&r.ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    std::memcpy(&s->sin6_addr, a.ip.data(), 16);
    s->sin6_scope_id = a.scope_id;
    // The length is that of the family's own structure, not of the larger storage around it.
    r.len = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&r.ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.ip.data(), 4);
    r.len = sizeof(sockaddr_in);
  }
  return r;
}

std::optional<proto::SocketAddr> from_raw(const sockaddr* sa) {
  proto::SocketAddr a;
  if (sa->sa_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.ip.data(), &s->sin_addr, 4);
    a.port = ntohs(s->sin_port);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    a.v6 = true;
    std::memcpy(a.ip.data(), &s->sin6_addr, 16);
    a.port = ntohs(s->sin6_port);
    a.scope_id = s->sin6_scope_id;
    return a;
  }
  return std::nullopt;
}

proto::SocketAddr any_v4(std::uint16_t port) {
  proto::SocketAddr a;
  a.port = port;
  return a;
}

proto::SocketAddr any_v6(std::uint16_t port) {
  proto::SocketAddr a;
  a.v6 = true;
  a.port = port;
  return a;
}

bool is_unspecified(const proto::SocketAddr& a) {
  return std::all_of(a.ip.begin(), a.ip.begin() + (a.v6 ? 16 : 4), [](std::uint8_t b) { return b == 0; });
}

}  // namespace kyt::net
