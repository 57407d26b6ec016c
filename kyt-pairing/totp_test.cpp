/*
 * Holds the one-time codes to the published RFC vectors and the enrollment URI to exact text, then
 * does the same for the HKDF helper of the crypto kit. The code tests share one key, so a counter,
 * a step and a time that mean the same moment must give the same digits. Edge inputs cover zero
 * and overflowing digit counts, step boundaries, an empty subnet and non-ASCII bytes.
 */
#include "kyt-pairing/totp.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "kyt-codec/hex.h"
#include "kyt-pairing/crypto_kit.h"

namespace kyt::pairing {
namespace {

// The RFC 4226 / RFC 6238 SHA-1 test key, "12345678901234567890".
std::array<std::uint8_t, 20> rfc_key() {
  std::array<std::uint8_t, 20> k{};
  const std::string text = "12345678901234567890";
  for (std::size_t i = 0; i < 20; ++i) k[i] = static_cast<std::uint8_t>(text[i]);
  return k;
}

TEST(Totp, HotpMatchesRfc4226Vectors) {
  const std::uint32_t expected[] = {755224, 287082, 359152, 969429, 338314, 254676, 287922, 162583, 399871, 520489};
  for (std::uint64_t counter = 0; counter < 10; ++counter)
    EXPECT_EQ(hotp_code(rfc_key(), counter, 6), expected[counter]) << counter;
  EXPECT_EQ(hotp_code(rfc_key(), 0, 0), 0u);
  // Ten digits overflow the 32-bit power (10^10 wraps to 1410065408).
  EXPECT_EQ(hotp_code(rfc_key(), 0, 10), 1284755224u % 1410065408u);
}

TEST(Totp, CodesMatchRfc6238AndKeepLeadingZeros) {
  // The RFC lists eight-digit codes; these are their last six digits. The final time does not fit
  // in 32 bits, so the seconds must stay 64-bit throughout.
  const std::pair<std::uint64_t, const char*> rows[] = {
      {59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& [secs, code] : rows) EXPECT_EQ(totp_code(rfc_key(), secs), code) << secs;
  EXPECT_EQ(code_for_step(rfc_key(), 1234567890 / 30), "005924");
}

TEST(Totp, StepBoundaries) {
  EXPECT_EQ(totp_code(rfc_key(), 29), code_for_step(rfc_key(), 0));
  EXPECT_EQ(totp_code(rfc_key(), 30), code_for_step(rfc_key(), 1));
  // Step 2 covers seconds 60 to 89, all of which must divide down to it.
  for (std::uint64_t s = 60; s < 90; ++s) EXPECT_EQ(totp_code(rfc_key(), s), code_for_step(rfc_key(), 2));
}

TEST(Totp, OtpauthUri) {
  EXPECT_EQ(otpauth_uri(rfc_key(), "kyt", "home"),
            "otpauth://totp/kyt:home?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=kyt&algorithm=SHA1&digits=6"
            "&period=30");
  // The colon inside the subnet becomes %3A, so the only literal colon in the label is the
  // separator.
  EXPECT_EQ(otpauth_uri(rfc_key(), "kyt", "my lab: caf\xC3\xA9/x").substr(0, 48),
            "otpauth://totp/kyt:my%20lab%3A%20caf%C3%A9%2Fx?s");
  EXPECT_TRUE(otpauth_uri(rfc_key(), "kyt", "").starts_with("otpauth://totp/kyt:?secret="));
  std::array<std::uint8_t, 20> ff{};
  ff.fill(0xFF);
  const std::string uri = otpauth_uri(ff, "kyt", "x");
  // The secret is the first query parameter, so the first '&' in the URI ends it.
  const auto secret = uri.substr(uri.find("secret=") + 7, uri.find('&') - uri.find("secret=") - 7);
  // 20 bytes are 160 bits, which is exactly 32 base32 characters of 5 bits, with no padding
  // needed.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find('='), std::string::npos);
}

TEST(Totp, PercentEncode) {
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode(" :/%+"), "%20%3A%2F%25%2B");
  // The length is given because the string holds a NUL, at which a plain literal would end.
  EXPECT_EQ(percent_encode(std::string("\0\xFF", 2)), "%00%FF");
}

TEST(CryptoKit, HkdfMatchesRfc5869) {
  auto hex = [](std::string_view h) { return *proto::hex_decode(h); };
  auto range = [](int from, int to) {
    Bytes b;
    // Both ends are included, so range(0, 12) is 13 bytes. The int counter lets the loop end after
    // 0xff, where an 8-bit one would wrap to 0.
    for (int i = from; i <= to; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  };
  const Bytes ikm1(22, 0x0b);
  EXPECT_EQ(proto::hex_encode(hkdf_sha256(ikm1, range(0, 12), range(0xf0, 0xf9), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // 82 bytes take three SHA-256 blocks (32 + 32 + 18), so this covers the chaining of blocks and
  // the cut of the last one.
  EXPECT_EQ(proto::hex_encode(hkdf_sha256(range(0, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82)),
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c"
            "2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
  const Bytes okm3 = hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_EQ(hkdf_sha256(ikm1, {}, {}, 42), okm3);
  // An absent salt is the same as 32 zero bytes.
  EXPECT_EQ(hkdf_sha256(ikm1, Bytes(32, 0), {}, 42), okm3);
}

}  // namespace
}  // namespace kyt::pairing
