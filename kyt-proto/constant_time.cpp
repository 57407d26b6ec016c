/*
 * Compares byte sequences through libsodium, with the text overload viewing its characters as
 * bytes and calling the span overload.
 */
#include "kyt-proto/constant_time.h"

#include <sodium/utils.h>

namespace kyt::proto {

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, so they are settled before sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                             std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace kyt::proto
