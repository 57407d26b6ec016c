/*
 * Turns bytes into unpadded base32 and back through a small bit accumulator, eight bits in and
 * five out or the reverse. Encoding fills the last character with zero bits and decoding refuses
 * text where those bits are set, so apart from letter case each byte string has one accepted text.
 */
#include "kyt-codec/base32.h"

namespace kyt::proto {

namespace {

constexpr char kLower[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char kUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string base32_encode(std::span<const std::uint8_t> bytes, bool upper) {
  const char* alphabet = upper ? kUpper : kLower;
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8 | b) & 0xfff;  // at most 4 + 8 bits are pending
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(acc >> bits) & 31]);
    }
  }
  // A lone 0xff leaves three bits, 111, after its first character; shifted to 11100 they give 28,
  // the symbol '4'.
  if (bits > 0) out.push_back(alphabet[(acc << (5 - bits)) & 31]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  // 1, 3 or 6 characters past a whole 8-character group cannot come from
  // whole bytes.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6: return std::nullopt;
    default: break;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value_of(c);
    if (v < 0) return std::nullopt;
    acc = acc << 5 | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Drops the bits already written, so that the final check sees the leftover ones alone.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // trailing bits must be zero
  return out;
}

}  // namespace kyt::proto
