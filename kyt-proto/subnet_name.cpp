/*
 * Checks a subnet name and, on refusal, builds a message that shows it escaped.
 */
#include "kyt-proto/subnet_name.h"

#include <fmt/format.h>

#include "kyt-codec/debug_escape.h"
#include "kyt-codec/terminal_text.h"

namespace kyt::proto {

std::expected<void, std::string> validate_subnet_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; without it the set would end before the
  // NUL.
  const bool bad = name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) !=
                                                                       std::string_view::npos ||
                   has_control_chars(name);
  if (!bad) return {};
  const std::string quoted = debug_str(name);  // "..." with escapes; the message has its own quotes
  // Drops the outer quotes debug_str added.
  return std::unexpected(fmt::format("invalid subnet name '{}' — no '/', '\\' or control characters",
                                     std::string_view(quoted).substr(1, quoted.size() - 2)));
}

}  // namespace kyt::proto
