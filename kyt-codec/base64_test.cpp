#include "kyt-codec/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kyt::proto {
namespace {

std::string encode_via(std::span<const std::uint8_t> bytes, Base64Path path) {
  // A guard byte after the text: a loop must not write past its end.
  std::string out(base64_encoded_size(bytes.size()) + 1, '#');
  char* end = base64_encode_to(bytes, out.data(), path);
  EXPECT_EQ(end, out.data() + out.size() - 1);
  EXPECT_EQ(out.back(), '#');
  out.pop_back();
  return out;
}

// The vector loops against the plain ones: every length up to 200 (the
// vector blocks and every tail behind them), random bytes, and the
// text's round trip.
TEST(Base64Paths, VectorLoopsMatchThePlainOnes) {
  if (!base64_path_available(Base64Path::Avx2)) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(11);
  for (std::size_t n = 0; n <= 200; ++n) {
    // The bytes sit at the end of their buffer, so a read past them shows
    // under a memory checker.
    std::vector<std::uint8_t> raw(n);
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
    const std::string plain = encode_via(raw, Base64Path::Plain);
    ASSERT_EQ(encode_via(raw, Base64Path::Avx2), plain) << n;
    EXPECT_EQ(base64_decode(plain, Base64Path::Avx2), raw) << n;
    EXPECT_EQ(base64_decode(plain, Base64Path::Plain), raw) << n;
  }
  std::vector<std::uint8_t> all(256 * 3);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  EXPECT_EQ(encode_via(all, Base64Path::Avx2), encode_via(all, Base64Path::Plain));
}

// Every byte value at a few places of a long text (in the first vector
// block, a later one, the tail) decodes, or is refused, as the plain loop
// decides.
TEST(Base64Paths, VectorDecodeRefusesWhatThePlainOneRefuses) {
  if (!base64_path_available(Base64Path::Avx2)) GTEST_SKIP() << "no AVX2 on this processor";
  std::vector<std::uint8_t> raw(120);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 37);
  const std::string good = base64_encode(raw);
  for (std::size_t at : {0u, 5u, 31u, 32u, 77u, 150u, 159u}) {
    for (int c = 0; c < 256; ++c) {
      std::string text = good;
      text[at] = static_cast<char>(c);
      const auto plain = base64_decode(text, Base64Path::Plain);
      ASSERT_EQ(base64_decode(text, Base64Path::Avx2), plain) << "byte " << c << " at " << at;
    }
  }
}

}  // namespace
}  // namespace kyt::proto
