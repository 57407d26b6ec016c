/*
 * Reads and writes the text forms of node addresses and defines the order of their transport
 * entries. PeerAddr hands its JSON work to the record schema in the header, which reaches the
 * codecs at the end for node ids, relay URLs and socket addresses. The socket codec in turn relies
 * on SocketAddr::parse and to_string. The comparison operators decide which entries the address
 * set treats as equal and the order in which it is walked.
 */
#include "kyt-proto/ipc_peer_addr.h"

#include <arpa/inet.h>

#include "kyt-codec/debug_escape.h"

namespace kyt::proto {

namespace {

// A port: 1 to 5 decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Five digits give at most 99999, so the sum cannot overflow; the range check below then refuses
  // values such as 65536. Leading zeros pass: "00080" is port 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

std::optional<std::uint32_t> parse_scope(std::string_view s) {
  // Ten digits can exceed 32 bits, so the sum is kept in 64 and checked afterwards: 4294967295
  // passes, 4294967296 does not.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

int variant_rank(const CustomBytes& b) { return static_cast<int>(b.index()); }

}  // namespace

std::string PeerNodeId::hex() const { return key_to_hex(bytes); }

// ---- socket addresses ----

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    // The length test must come before text[close + 1] is read. For "[::1]:5" close is 4, so the
    // host is "::1" and the port text starts at index 6.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
    // The scope is cut off before the address is converted, since it is stored separately. It must
    // be a decimal number; an interface name or an empty scope is refused.
    if (const std::size_t pct = host.find('%'); pct != std::string_view::npos) {
      auto scope = parse_scope(host.substr(pct + 1));
      if (!scope) return std::nullopt;
      out.scope_id = *scope;
      host = host.substr(0, pct);
    }
  } else {
    // Without brackets only IPv4 can succeed: "::1:5" splits into "::1" and "5", and the host then
    // fails as an IPv4 address.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  out.port = *p;
  // inet_pton needs a terminated string, which a view does not provide. An embedded NUL is refused
  // because the conversion would stop there and ignore the rest of the host.
  const std::string host_text(host);
  if (host_text.find('\0') != std::string::npos) return std::nullopt;
  // Only 1 means success. IPv4 fills the first 4 bytes and the other 12 stay zero, which matters
  // because comparison covers all 16.
  if (::inet_pton(out.v6 ? AF_INET6 : AF_INET, host_text.c_str(), out.ip.data()) != 1) return std::nullopt;
  return out;
}

std::string SocketAddr::to_string() const {
  if (!v6) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]) + ":" + std::to_string(port);
  }
  std::array<std::uint16_t, 8> pieces{};
  // Addresses are in network order, so the high byte comes first: 0xfe and 0x80 give 0xfe80.
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  std::string text;
  const bool mapped = pieces[0] == 0 && pieces[1] == 0 && pieces[2] == 0 && pieces[3] == 0 && pieces[4] == 0 &&
                      pieces[5] == 0xFFFF;
  if (mapped) {
    // IPv4-mapped addresses keep the dotted form of their IPv4 part.
    text = "::ffff:" + std::to_string(ip[12]) + "." + std::to_string(ip[13]) + "." + std::to_string(ip[14]) + "." +
           std::to_string(ip[15]);
  } else {
    text = detail::serialize_ipv6_pieces(pieces);
  }
  // Scope 0 stands for no scope, so an address read with "%0" is written without it.
  if (scope_id != 0) text += "%" + std::to_string(scope_id);
  return "[" + text + "]:" + std::to_string(port);
}

// ---- ordering ----

bool operator==(const CustomAddr& a, const CustomAddr& b) {
  // The alternative counts as well as the content: the same bytes held inline and on the heap are
  // not equal.
  return a.id == b.id && static_cast<const CustomBytes::variant&>(a.data) == static_cast<const CustomBytes::variant&>(b.data);
}

bool operator<(const CustomAddr& a, const CustomAddr& b) {
  if (a.id != b.id) return a.id < b.id;
  if (variant_rank(a.data) != variant_rank(b.data)) return variant_rank(a.data) < variant_rank(b.data);
  // Inline data compares its size first and then the whole 30-byte array, so unused trailing bytes
  // count too. Heap data compares byte by byte, so {1, 2} sorts before {3}.
  if (a.data.index() == 0) return std::get<0>(a.data) < std::get<0>(b.data);
  return std::get<1>(a.data) < std::get<1>(b.data);
}

bool operator==(const TransportAddr& a, const TransportAddr& b) {
  // The indexes must match before std::get is used, since it throws when asked for an alternative
  // that is not held.
  if (a.index() != b.index()) return false;
  switch (a.index()) {
    case 0: return std::get<0>(a) == std::get<0>(b);
    case 1: return std::get<1>(a) == std::get<1>(b);
    default: return std::get<2>(a) == std::get<2>(b);
  }
}

// The set in PeerAddr relies on this order: entries where neither is less collapse into one. It
// must agree with operator==, and reordering the variant's alternatives would change the written
// order.
bool operator<(const TransportAddr& a, const TransportAddr& b) {
  if (a.index() != b.index()) return a.index() < b.index();
  switch (a.index()) {
    case 0: return std::get<0>(a) < std::get<0>(b);
    // SocketAddr compares its members in declaration order, so moving v6, ip, port or scope_id
    // would change the sorting.
    case 1: return std::get<1>(a) < std::get<1>(b);
    default: return std::get<2>(a) < std::get<2>(b);
  }
}

// ---- PeerAddr ----

std::expected<PeerAddr, json::Error> PeerAddr::from_value(const json::Value& v) { return json::from_value<PeerAddr>(v); }

std::expected<PeerAddr, json::Error> PeerAddr::deserialize(std::string_view text) {
  return json::from_str<PeerAddr>(text);
}

json::Value PeerAddr::to_value() const { return json::to_value(*this); }

std::string PeerAddr::serialize() const { return json::to_string(*this); }

}  // namespace kyt::proto

namespace kyt::json {

bool Codec<proto::PeerNodeId>::decode(const Value& v, Decoder& d, proto::PeerNodeId& out) {
  if (!v.is_string()) return d.fail_type(v, "a string");
  // Both accepted spellings end up as the same key bytes, so an id read as base32 is written back
  // as hexadecimal.
  auto key = proto::node_id_from_text(v.as_string());
  if (!key) return d.fail_after(v, std::string(proto::message(key.error())));
  out.bytes = key->bytes();
  return true;
}

Value Codec<proto::PeerNodeId>::encode(const proto::PeerNodeId& x) { return Value(x.hex()); }

bool Codec<proto::RelayUrl>::decode(const Value& v, Decoder& d, proto::RelayUrl& out) {
  // A value of the wrong JSON type is reported by what was expected; a string with bad content is
  // reported with a full message instead.
  if (!v.is_string()) return d.fail_type(v, "a string representing an URL");
  auto url = proto::WebUrl::parse(v.as_string());
  if (!url) return d.fail_after(v, std::string(url.error()) + ": " + proto::debug_str(v.as_string()));
  out.url = std::move(*url);
  return true;
}

Value Codec<proto::RelayUrl>::encode(const proto::RelayUrl& x) { return Value(x.url.href()); }

bool Codec<proto::SocketAddr>::decode(const Value& v, Decoder& d, proto::SocketAddr& out) {
  if (!v.is_string()) return d.fail_type(v, "socket address");
  auto addr = proto::SocketAddr::parse(v.as_string());
  // The parser gives no reason, so a bad host, port or scope all yield this one message. The
  // output is assigned only on success.
  if (!addr) return d.fail_after(v, "invalid socket address syntax");
  out = *addr;
  return true;
}

Value Codec<proto::SocketAddr>::encode(const proto::SocketAddr& x) { return Value(x.to_string()); }

}  // namespace kyt::json
