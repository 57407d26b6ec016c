#include "kyt-codec/base64.h"

#include <fmt/format.h>

#include <array>

#include "kyt-codec/base64_avx2.h"

namespace kyt::proto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The value of each byte as a base64 symbol; 0x80 for a byte outside the
// alphabet.
constexpr std::array<std::uint8_t, 256> kDecode = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& x : t) x = 0x80;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}();

// The plain loop of base64_encode_to.
char* encode_plain(std::span<const std::uint8_t> bytes, char* o) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  return o;
}

// The plain loop of base64_decode after the first `from` characters (whole
// groups), whose bytes are already in `out`.
std::optional<std::vector<std::uint8_t>> decode_plain(std::string_view text, std::size_t from,
                                                      std::vector<std::uint8_t> out) {
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - pad;
  const std::size_t rest = data_chars % 4;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data()) + from;
  std::uint8_t* o = out.data() + from / 4 * 3;
  // Four characters at a time through a table; any symbol outside the
  // alphabet (a '=' before the end too) has its high bit set.
  for (const unsigned char* end = reinterpret_cast<const unsigned char*>(text.data()) + data_chars / 4 * 4; in != end;
       in += 4, o += 3) {
    const std::uint8_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
    if ((a | b | c | d) & 0x80) return std::nullopt;
    const std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (rest != 0) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < rest; ++k) {
      const std::uint8_t x = kDecode[in[k]];
      if (x & 0x80) return std::nullopt;
      v = v << 6 | x;
    }
    // Canonical form: the bits left over in the last character are zero.
    const int spare = rest == 2 ? 4 : 2;
    if (v & ((1u << spare) - 1)) return std::nullopt;
    v >>= spare;
    if (rest == 3) *o++ = static_cast<std::uint8_t>(v >> 8);
    *o = static_cast<std::uint8_t>(v);
  }
  return out;
}

// The path the processor runs best, chosen once.
Base64Path best_path() {
  static const Base64Path path = base64_avx2::available() ? Base64Path::Avx2 : Base64Path::Plain;
  return path;
}

}  // namespace

bool base64_path_available(Base64Path path) { return path == Base64Path::Plain || base64_avx2::available(); }

char* base64_encode_to(std::span<const std::uint8_t> bytes, char* out, Base64Path path) {
  std::size_t done = 0;
  if (path == Base64Path::Avx2) done = base64_avx2::encode_blocks(bytes.data(), bytes.size(), out);
  return encode_plain(bytes.subspan(done), out + done / 3 * 4);
}

char* base64_encode_to(std::span<const std::uint8_t> bytes, char* out) {
  return base64_encode_to(bytes, out, best_path());
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Written in place: these texts carry whole stream chunks, and growing
  // the string a character at a time cost more than the encoding.
  std::string out;
  out.resize_and_overwrite(base64_encoded_size(bytes.size()), [&](char* p, std::size_t) {
    return static_cast<std::size_t>(base64_encode_to(bytes, p) - p);
  });
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  return base64_decode(text, best_path());
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Path path) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - pad;
  const std::size_t rest = data_chars % 4;  // 0, 2 or 3: the padded group's characters
  std::vector<std::uint8_t> out(data_chars / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  // Whole groups only: the padded one is left to the plain loop.
  std::size_t done = 0;
  if (path == Base64Path::Avx2) done = base64_avx2::decode_blocks(text.data(), data_chars / 4 * 4, out.data(), out.size());
  return decode_plain(text, done, std::move(out));
}

std::optional<std::string> base64_error_text(std::string_view text) {
  if (text.size() % 4 != 0) return fmt::format("invalid length {} (not a multiple of 4)", text.size());
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i + pad < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') return fmt::format("invalid padding at offset {}", i);
    if (base64_value(c) < 0) return fmt::format("invalid symbol 0x{:02x} at offset {}", static_cast<unsigned char>(c), i);
  }
  if (!base64_decode(text)) {
    return fmt::format("invalid last symbol at offset {} (unused bits are not zero)", text.size() - pad - 1);
  }
  return std::nullopt;
}

}  // namespace kyt::proto
