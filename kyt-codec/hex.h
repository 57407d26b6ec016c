#pragma once
// Hexadecimal text of byte strings.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::proto {

// Lower-case hexadecimal digits of `bytes`, two per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Decodes upper- or lower-case hexadecimal text; nullopt when the length is
// odd or a character is not a hex digit.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace kyt::proto
