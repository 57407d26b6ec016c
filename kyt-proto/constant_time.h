#pragma once
// Comparing secrets (tokens, tags, keys) without leaking where they differ.
#include <cstdint>
#include <span>
#include <string_view>

namespace kyt::proto {

// True when both have the same length and the same bytes. The length is not
// treated as secret; the bytes are all compared, with no early exit.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kyt::proto
