#pragma once
// Absolute URLs as web browsers parse and write them (the WHATWG URL
// Standard's basic parser, with no base URL): relay server addresses are
// kept in this serialized form.
//
// Not supported: host names outside ASCII (international domain names),
// which fail with "invalid international domain name".
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::proto {

class WebUrl {
 public:
  // Parses `input` as an absolute URL. On failure returns the reason: "empty
  // host", "invalid international domain name", "invalid port number",
  // "invalid IPv4 address", "invalid IPv6 address", "invalid domain
  // character" or "relative URL without a base".
  static std::expected<WebUrl, std::string_view> parse(std::string_view input);

  // The serialized URL.
  const std::string& href() const { return href_; }
  // The scheme, lower-case, without ":".
  const std::string& scheme() const { return scheme_; }
  // The serialized host ("[...]" for IPv6); nullopt when the URL has none.
  const std::optional<std::string>& host() const { return host_; }
  // The port when given and not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, or the scheme's default port (nullopt when neither).
  std::optional<std::uint16_t> port_or_default() const;

  friend bool operator==(const WebUrl& a, const WebUrl& b) { return a.href_ == b.href_; }
  // Byte order of the serialized texts.
  friend bool operator<(const WebUrl& a, const WebUrl& b) { return a.href_ < b.href_; }

 private:
  std::string href_;
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
};

namespace detail {
// The eight 16-bit pieces of an IPv6 address in its text form (without
// brackets or zone); nullopt when it is not one.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view text);
// The text form with lower-case hex, no leading zeros and the first longest
// run of two or more zero pieces written as "::".
std::string serialize_ipv6_pieces(const std::array<std::uint16_t, 8>& pieces);
}  // namespace detail

}  // namespace kyt::proto
