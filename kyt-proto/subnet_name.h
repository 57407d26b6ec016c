#pragma once
// The rule every subnet name obeys: it becomes a file name and travels to
// other nodes, so path separators and control characters are refused.
#include <expected>
#include <string>
#include <string_view>

namespace kyt::proto {

// Refuses the empty name, "." and "..", any "/", "\" or NUL, and control
// characters: "invalid subnet name '<name, debug-escaped>' — no '/', '\'
// or control characters".
std::expected<void, std::string> validate_subnet_name(std::string_view name);

}  // namespace kyt::proto
