/*
 * Converts bytes to lower-case hex text and back. Decoding checks the length first and then stops
 * at the first bad digit, so a caller gets either all the bytes or an error message.
 */
#include "kyt-codec/hex.h"

#include <fmt/format.h>

namespace kyt::proto {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Returns -1 for anything but a hex digit; hex_decode tests for that before it joins the two
// halves.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(fmt::format("hex length {} is odd", text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    // The high digit is looked at first so that the error names the earlier byte: "g!" reports
    // 0x67.
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? text[i] : text[i + 1];
      return std::unexpected(fmt::format("non-hex byte 0x{:x}", static_cast<unsigned char>(bad)));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace kyt::proto
