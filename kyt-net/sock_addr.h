#pragma once
// Conversions between the system's socket addresses and `SocketAddr`.
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

#include "kyt-proto/ipc_peer_addr.h"

namespace kyt::net {

// A socket address large enough for either family.
struct RawSockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&ss); }
  int family() const { return ss.ss_family; }
};

RawSockAddr to_raw(const proto::SocketAddr& a);
// None for a family other than IPv4 and IPv6.
std::optional<proto::SocketAddr> from_raw(const sockaddr* sa);

// The IPv4 wildcard 0.0.0.0:port and the IPv6 wildcard [::]:port.
proto::SocketAddr any_v4(std::uint16_t port);
proto::SocketAddr any_v6(std::uint16_t port);
// True for 0.0.0.0 and ::.
bool is_unspecified(const proto::SocketAddr& a);

}  // namespace kyt::net
