#pragma once
// HMAC-SHA256 (RFC 2104 over SHA-256).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kyt::proto {

// The MAC of `data` under `key` (any length) as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::string_view data);

}  // namespace kyt::proto
