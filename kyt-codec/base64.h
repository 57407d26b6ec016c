#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::proto {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict canonical decoding: padding required, no white space, unused bits of
// the last character must be zero. nullopt on any deviation.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Why `text` does not decode with base64_decode, for error replies: a bad
// length, a stray padding character or symbol, or a last symbol with bits
// set beyond the data. nullopt when it decodes.
std::optional<std::string> base64_error_text(std::string_view text);

}  // namespace kyt::proto
