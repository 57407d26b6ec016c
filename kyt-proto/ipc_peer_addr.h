#pragma once
// A node's address: its id (an Ed25519 public key) and the set of transport
// addresses where it may be reached (relay URLs, IP socket addresses,
// addresses of custom transports).
//
// JSON form: {"id": "<64 lower-case hex>", "addrs": [entry, ...]} (or the
// array [id, addrs]). An entry is an object with one key: {"Relay": url},
// {"Ip": "1.2.3.4:5" | "[::1]:5" | "[fe80::1%2]:5"} or {"Custom": {"id": n,
// "data": {"Inline": {"size": n, "data": [30 bytes]}} | {"Heap": [bytes]}}}.
// The id is read from 64 lower-case hex digits or 52 base32 characters
// (either case) and must be a curve point. Entries are held as a set: equal
// entries collapse, and they are written relays first (by URL text), then
// IPv4 before IPv6 (by address, then port, then scope), then custom entries
// (by id, inline before heap, then by bytes).
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt-codec/web_url.h"
#include "kyt-json/json_union.h"
#include "kyt-proto/node_key.h"

namespace kyt::proto {

// A node id as carried in node addresses.
struct PeerNodeId {
  KeyBytes bytes{};
  // The 64 lower-case hexadecimal digits.
  std::string hex() const;
  auto operator<=>(const PeerNodeId&) const = default;
};

// The URL of a relay server, held in its serialized form.
struct RelayUrl {
  WebUrl url;
  friend bool operator==(const RelayUrl& a, const RelayUrl& b) { return a.url == b.url; }
  friend bool operator<(const RelayUrl& a, const RelayUrl& b) { return a.url < b.url; }
};

// An IPv4 or IPv6 address with a port (and, for IPv6, a scope id).
struct SocketAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only

  // Parses "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port".
  static std::optional<SocketAddr> parse(std::string_view text);
  // The text form: IPv4 dotted, IPv6 in its shortest form in brackets, the
  // scope after "%" when not zero, then ":" and the port.
  std::string to_string() const;

  auto operator<=>(const SocketAddr&) const = default;
};

// The bytes of a custom transport address: inline (up to 30) or on the heap.
struct CustomInline {
  std::uint8_t size = 0;
  std::array<std::uint8_t, 30> data{};
  auto operator<=>(const CustomInline&) const = default;
};
using CustomHeap = std::vector<std::uint8_t>;

struct CustomBytes : std::variant<CustomInline, CustomHeap> {
  using variant::variant;
};

struct CustomAddr {
  std::uint64_t id = 0;
  CustomBytes data;
  friend bool operator==(const CustomAddr& a, const CustomAddr& b);
  friend bool operator<(const CustomAddr& a, const CustomAddr& b);
};

// One transport address of a node.
struct TransportAddr : std::variant<RelayUrl, SocketAddr, CustomAddr> {
  using variant::variant;
  friend bool operator==(const TransportAddr& a, const TransportAddr& b);
  friend bool operator<(const TransportAddr& a, const TransportAddr& b);
};

struct PeerAddr {
  PeerNodeId id;
  std::set<TransportAddr> addrs;

  // Reads a node address from a parsed JSON value (errors without position).
  static std::expected<PeerAddr, json::Error> from_value(const json::Value& v);
  // Reads a node address from one JSON text (errors with position).
  static std::expected<PeerAddr, json::Error> deserialize(std::string_view text);
  // The JSON value / compact text in the written form.
  json::Value to_value() const;
  std::string serialize() const;

  friend bool operator==(const PeerAddr&, const PeerAddr&) = default;
};

}  // namespace kyt::proto

namespace kyt::json {

template <>
struct Codec<proto::PeerNodeId> {
  static bool decode(const Value& v, Decoder& d, proto::PeerNodeId& out);
  static Value encode(const proto::PeerNodeId& x);
};
template <>
struct Codec<proto::RelayUrl> {
  static bool decode(const Value& v, Decoder& d, proto::RelayUrl& out);
  static Value encode(const proto::RelayUrl& x);
};
template <>
struct Codec<proto::SocketAddr> {
  static bool decode(const Value& v, Decoder& d, proto::SocketAddr& out);
  static Value encode(const proto::SocketAddr& x);
};

}  // namespace kyt::json

namespace kyt::proto {

inline auto json_schema(json::For<CustomInline>) {
  return json::record("CustomBytes::Inline", json::req("size", &CustomInline::size),
                      json::req("data", &CustomInline::data));
}
inline auto json_schema(json::For<CustomBytes>) {
  return json::external<CustomBytes>("CustomBytes",
                                     {json::struct_variant("Inline"), json::newtype_variant("Heap")});
}
inline auto json_schema(json::For<CustomAddr>) {
  return json::record("CustomAddr", json::req("id", &CustomAddr::id), json::req("data", &CustomAddr::data));
}
inline auto json_schema(json::For<TransportAddr>) {
  return json::external<TransportAddr>(
      "TransportAddr",
      {json::newtype_variant("Relay"), json::newtype_variant("Ip"), json::newtype_variant("Custom")});
}
inline auto json_schema(json::For<PeerAddr>) {
  return json::record("PeerAddr", json::req("id", &PeerAddr::id), json::req("addrs", &PeerAddr::addrs));
}

}  // namespace kyt::proto
