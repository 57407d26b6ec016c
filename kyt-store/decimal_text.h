#pragma once
// Reading unsigned decimal numbers from counter files and record fields.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kyt::store {

// An unsigned 64-bit decimal: an optional leading '+', then one or more
// digits and nothing else (no blanks, no '-'); nullopt otherwise or on
// overflow.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// parse_u64_decimal after removing white space at both ends; nullopt for
// text that is not UTF-8.
std::optional<std::uint64_t> parse_u64_decimal_trimmed(std::string_view text);

}  // namespace kyt::store
