/*
 * Derives identities and address records from a bound endpoint or a live connection. The
 * endpoint's address set is the base: own_peer_addr pairs it with the id, and
 * address_families_text reduces it to a family summary. Wildcard sockets are expanded from the
 * interface list as read at each call, so the set can change while the endpoint stays bound.
 */
#include "kyt-net/addr_ops.h"

#include <ifaddrs.h>
#include <net/if.h>

#include "kyt-net/sock_addr.h"

namespace kyt::net {

namespace {

// Matches fe80::/10 by its first ten bits: febf:: passes, fec0:: does not.
bool is_v6_link_local(const proto::SocketAddr& a) { return a.v6 && a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80; }

}  // namespace

std::string node_endpoint_id(const Endpoint& ep) { return proto::key_to_hex(ep.id()); }

proto::VerifyingKey node_public_key(const Endpoint& ep) {
  // An endpoint's id is the public key of its secret, always a curve point.
  return *proto::verifying_key_from_bytes(ep.id());
}

std::set<proto::TransportAddr> own_transport_addrs(const Endpoint& ep) { return own_transport_addrs(ep.bound_addrs()); }

std::set<proto::TransportAddr> own_transport_addrs(const std::vector<proto::SocketAddr>& bound_addrs) {
  std::set<proto::TransportAddr> out;
  ifaddrs* list = nullptr;
  // Without the list, wildcard sockets contribute nothing, but specifically bound addresses are
  // still returned.
  bool have_list = ::getifaddrs(&list) == 0;
  for (const auto& bound : bound_addrs) {
    if (!is_unspecified(bound)) {
      out.insert(bound);
      continue;
    }
    for (ifaddrs* i = have_list ? list : nullptr; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
      auto a = from_raw(i->ifa_addr);
      if (!a || a->v6 != bound.v6 || is_v6_link_local(*a)) continue;
      a->port = bound.port;
      a->scope_id = 0;
      out.insert(*a);
    }
  }
  if (list) ::freeifaddrs(list);
  return out;
}

proto::PeerAddr own_peer_addr(const Endpoint& ep) {
  return proto::PeerAddr{proto::PeerNodeId{ep.id()}, own_transport_addrs(ep)};
}

std::string families_text(const std::set<proto::TransportAddr>& addrs) {
  bool v4 = false, v6 = false;
  for (const auto& t : addrs) {
    if (const auto* ip = std::get_if<proto::SocketAddr>(&t)) (ip->v6 ? v6 : v4) = true;
  }
  if (v4 && v6) return "IPv4+IPv6";
  if (v4) return "IPv4-only";
  if (v6) return "IPv6-only";
  return "none";
}

std::string address_families_text(const Endpoint& ep) { return families_text(own_transport_addrs(ep)); }

proto::PeerAddr current_endpoint_addr(const Connection& conn) {
  return proto::PeerAddr{proto::PeerNodeId{conn.peer_id()}, {proto::TransportAddr{conn.remote_addr()}}};
}

std::optional<proto::PeerAddr> parse_endpoint_id(std::string_view text) {
  auto key = proto::verifying_key_from_hex(text);
  if (!key) return std::nullopt;
  return proto::PeerAddr{proto::PeerNodeId{key->bytes()}, {}};
}

std::shared_ptr<Connection> accept_incoming(Endpoint& ep) {
  for (;;) {
    // An empty result may just mean that the 24 hours ran out, so closed() decides whether to wait
    // again.
    if (auto c = ep.accept(Clock::now() + std::chrono::hours(24))) return c;
    if (ep.closed()) return nullptr;
  }
}

}  // namespace kyt::net
