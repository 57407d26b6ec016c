#pragma once
// Base32 (RFC 4648 alphabet A-Z 2-7) without padding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::proto {

// Lower-case unless `upper` is set; never padded.
std::string base32_encode(std::span<const std::uint8_t> bytes, bool upper = false);

// Decodes unpadded base32, either case; nullopt on a bad character or an
// impossible length / non-zero trailing bits.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

}  // namespace kyt::proto
