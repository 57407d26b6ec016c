#pragma once
// Identity and address operations on a bound endpoint and its connections:
// the node id in its text and key forms, the endpoint's own address set and
// its family summary, a connection's peer address, and node ids read from
// text.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kyt-net/quic_endpoint.h"
#include "kyt-proto/ipc_peer_addr.h"
#include "kyt-proto/node_key.h"

namespace kyt::net {

// The endpoint's id as 64 lower-case hex digits.
std::string node_endpoint_id(const Endpoint& ep);
// The endpoint's id as a public key.
proto::VerifyingKey node_public_key(const Endpoint& ep);

// The endpoint's direct addresses: each specifically bound address as is;
// for a wildcard socket, the bound port on every address of that family of
// every up, non-loopback interface (IPv6 link-local left out: its text form
// carries no scope that peers could use).
std::set<proto::TransportAddr> own_transport_addrs(const Endpoint& ep);
std::set<proto::TransportAddr> own_transport_addrs(const std::vector<proto::SocketAddr>& bound);
// The endpoint's own address record.
proto::PeerAddr own_peer_addr(const Endpoint& ep);

// "IPv4+IPv6", "IPv4-only", "IPv6-only" or "none", from the Ip entries.
std::string families_text(const std::set<proto::TransportAddr>& addrs);
std::string address_families_text(const Endpoint& ep);

// The peer's id and the address of the connection's current path.
proto::PeerAddr current_endpoint_addr(const Connection& conn);

// A record with the id written as hex digits (either case) and no
// addresses, or none when the text is not a valid public key.
std::optional<proto::PeerAddr> parse_endpoint_id(std::string_view text);

// The next authenticated incoming connection, or none once the endpoint is
// closed.
std::shared_ptr<Connection> accept_incoming(Endpoint& ep);

}  // namespace kyt::net
