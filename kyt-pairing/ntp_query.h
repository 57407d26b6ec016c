#pragma once
// One SNTP exchange (RFC 4330 client): the server's transmit time in Unix
// seconds, or nothing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kyt::pairing {

// Seconds from 1900-01-01 (NTP era 0) to 1970-01-01.
inline constexpr std::uint64_t kNtpUnixOffset = 2208988800ull;

// Asks `server` ("host:port", an IPv6 literal in brackets) with a 48-byte
// mode-3 request on each resolved address, IPv4 first. A reply counts when
// at least 44 bytes arrive from that address and port (the socket is
// connected to it, so no other sender can set the clock) and its transmit
// seconds are in NTP era 0 from 1970 on. Nothing when the text does not
// parse or resolve, or no address answers within `timeout` each.
std::optional<std::uint64_t> ntp_query(std::string_view server, std::chrono::milliseconds timeout);

}  // namespace kyt::pairing
