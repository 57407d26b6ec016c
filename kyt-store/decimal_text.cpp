/*
 * Parses unsigned decimal text strictly; the trimmed variant checks the encoding and strips white
 * space, then hands over to the strict one.
 */
#include "kyt-store/decimal_text.h"

#include <charconv>

#include "kyt-codec/utf8.h"

namespace kyt::store {

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  // Removed by hand because from_chars accepts no '+'. Only one goes, so "++5" fails at the digit
  // check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits alone can still overflow: 18446744073709551616 is one too large and gives nullopt.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_u64_decimal_trimmed(std::string_view text) {
  if (!proto::utf8_valid(text)) return std::nullopt;
  return parse_u64_decimal(proto::trim_white_space(text));
}

}  // namespace kyt::store
