#pragma once
// Hexadecimal text of byte strings.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::proto {

// Lower-case hexadecimal digits of `bytes`, two per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Decodes upper- or lower-case hexadecimal text: "hex length 3 is odd" (the
// length in bytes), or "non-hex byte 0x67" naming the first byte in text
// order that is no hex digit.
std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text);

}  // namespace kyt::proto
