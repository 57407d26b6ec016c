/*
 * Checks key derivation, key parsing and the text forms of node ids against fixed vectors and
 * against libsodium. One known key pair, held as a hexadecimal secret, a hexadecimal public key
 * and a base32 public key, runs through the tests, so a result from one reader can be compared
 * with another form of the same key. Valid inputs are compared as whole keys, while refused inputs
 * are compared by their exact error text. Fixtures become bytes through a local decoder, which
 * keeps the byte-level tests independent of the hex reader being tested.
 */
#include "kyt-proto/node_key.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>

namespace kyt::proto {
namespace {

// RFC 8032 test vector 1.
constexpr std::string_view kSecretHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kPublicBase32 = "25NJQAMCWEFLPVKL73J4SZAHHIHOC4XT3KTCGJNPAINGR5YHKENA";
// y = 2 has no x on the curve.
constexpr std::string_view kNotAPointHex =
    "0200000000000000000000000000000000000000000000000000000000000000";

// Needs at least 64 hexadecimal digits. Pair i starts at character 2 * i, so "9d" at the start
// becomes out[0] = 0x9d = 157; a shorter text makes substr or stoi throw, which fails the test.
KeyBytes bytes_of_hex(std::string_view hex) {
  KeyBytes out{};
  for (std::size_t i = 0; i < 32; ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

// All zeros shows that each byte keeps its leading zero digit. The byte 171 is 0xab, whose two
// digits differ, so swapped digits would give "ba" and fail.
TEST(NodeKey, HexOfBytesIsLowerCaseHighDigitFirst) {
  KeyBytes zeros{};
  EXPECT_EQ(key_to_hex(zeros), std::string(64, '0'));
  KeyBytes ab;
  ab.fill(171);
  std::string want;
  for (int i = 0; i < 32; ++i) want += "ab";
  EXPECT_EQ(key_to_hex(ab), want);
}

TEST(NodeKey, SecretDerivesTheStandardPublicKey) {
  SigningKey key = signing_key_from_secret(bytes_of_hex(kSecretHex));
  EXPECT_EQ(key_to_hex(key.verifying_key().bytes()), kPublicHex);
  EXPECT_EQ(key_to_hex(key.secret_bytes()), kSecretHex);
}

TEST(NodeKey, GeneratedKeysAreFreshAndRebuildFromTheirSecret) {
  SigningKey a = generate_signing_key();
  SigningKey b = generate_signing_key();
  // Two independent 32-byte random secrets are equal with negligible probability, so a match would
  // point to a fixed or reused secret.
  EXPECT_NE(a.secret_bytes(), b.secret_bytes());
  SigningKey again = signing_key_from_secret(a.secret_bytes());
  EXPECT_EQ(again.verifying_key(), a.verifying_key());
  // The public key signs-and-verifies as a libsodium key pair would.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  // libsodium's secret key is 64 bytes, the seed followed by the public key; the 32 bytes from
  // secret_bytes() serve as the seed here.
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, a.secret_bytes().data());
  EXPECT_TRUE(std::equal(a.verifying_key().bytes().begin(), a.verifying_key().bytes().end(), pk));
}

TEST(NodeKey, MovingAKeyWipesTheSource) {
  SigningKey a = signing_key_from_secret(bytes_of_hex(kSecretHex));
  SigningKey b = std::move(a);
  // Reading the moved-from key is deliberate: the all-zero secret is the wiping the header
  // promises.
  EXPECT_EQ(a.secret_bytes(), KeyBytes{});  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(key_to_hex(b.secret_bytes()), kSecretHex);
}

TEST(NodeKey, HexReadingAcceptsEitherCase) {
  auto want = verifying_key_from_hex(kPublicHex);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(key_to_hex(want->bytes()), kPublicHex);
  std::string mixed(kPublicHex);
  for (std::size_t i = 0; i < mixed.size(); i += 2)
    mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  // Comparing two expected objects requires both to hold a value and the keys to match, so a
  // failed read cannot pass here.
  EXPECT_EQ(verifying_key_from_hex(upper(kPublicHex)), want);
  EXPECT_EQ(verifying_key_from_hex(mixed), want);
}

// Each text is chosen so that the earliest failing check decides. The "0x" case has 64 characters
// and the case with a space keeps its length too, so both can fail only on a non-digit; the
// 66-character text ending in "zz" is too long as well, yet reports BadHex.
TEST(NodeKey, HexErrorsComeInTheirOrder) {
  const std::string digits62(62, '1');
  struct Case {
    std::string text;
    std::string debug;
    std::string message;
  };
  const Case cases[] = {
      {std::string(63, '1'), "BadHex", "invalid hex"},  // odd length before anything else
      {digits62, "BadLength { expected: 32, got: 31 }", "bad length: expected 32 bytes, got 31"},
      {"", "BadLength { expected: 32, got: 0 }", "bad length: expected 32 bytes, got 0"},
      {std::string(66, 'a'), "BadLength { expected: 32, got: 33 }",
       "bad length: expected 32 bytes, got 33"},
      {"0x" + digits62, "BadHex", "invalid hex"},
      {std::string(kPublicHex.substr(0, 30)) + " " + std::string(kPublicHex.substr(31)), "BadHex",
       "invalid hex"},
      {std::string(kPublicHex) + "zz", "BadHex", "invalid hex"},  // decoded whole before the length
      {std::string(kNotAPointHex), "BadPublicKey", "invalid ed25519 public key"},
  };
  for (const auto& c : cases) {
    auto r = verifying_key_from_hex(c.text);
    // Stops the test before error() is called, since calling it on a result that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().debug(), c.debug) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(NodeKey, BytesMustDecompressButNeedNotBeCanonicalOrLargeOrder) {
  // Identity point (small order) and its non-canonical encoding y = p + 1.
  const std::string_view points[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0300000000000000000000000000000000000000000000000000000000000000",
      kPublicHex,
  };
  for (auto hex : points)
    EXPECT_TRUE(verifying_key_from_bytes(bytes_of_hex(hex)).has_value()) << hex;
  const std::string_view non_points[] = {
      kNotAPointHex,
      "0700000000000000000000000000000000000000000000000000000000000000",
      "0800000000000000000000000000000000000000000000000000000000000000",
      "0b00000000000000000000000000000000000000000000000000000000000000",
  };
  for (auto hex : non_points) {
    auto r = verifying_key_from_bytes(bytes_of_hex(hex));
    ASSERT_FALSE(r.has_value()) << hex;
    EXPECT_EQ(r.error(), KeyTextError::bad_public_key());
  }
}

TEST(NodeKey, EveryPointLibsodiumAcceptsDecompresses) {
  // sodium_init returns 0 on the first call, 1 when the library is already initialised and -1 on
  // failure, so both non-negative results are accepted.
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 200; ++i) {
    KeyBytes b;
    crypto_core_ed25519_random(b.data());
    EXPECT_TRUE(verifying_key_from_bytes(b).has_value()) << key_to_hex(b);
  }
}

TEST(NodeId, ReadsLowerHexOrBase32InEitherCase) {
  auto want = verifying_key_from_hex(kPublicHex);
  ASSERT_TRUE(want.has_value());
  for (const std::string& text :
       {std::string(kPublicHex), std::string(kPublicBase32), lower(kPublicBase32)}) {
    auto got = node_id_from_text(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, *want) << text;
  }
}

TEST(NodeId, RefusalsNameTheFault) {
  std::string trailing_bits(kPublicBase32);
  // 52 characters carry 260 bits and a key needs 256, which leaves 4 spare bits at the end. 'A' is
  // 0 and 'B' is 1, so this sets a spare bit while leaving the 32 key bytes the same.
  trailing_bits.back() = 'B';  // low bits of the last character carry no data
  std::string bad_base32(kPublicBase32);
  // '1' is outside the base32 alphabet of A to Z and 2 to 7; the length stays 52, so the text
  // still reaches the base32 decoder.
  bad_base32[0] = '1';
  // Length selects the form first: 64 characters are read as hexadecimal and 52 as base32, so 63,
  // 0 and 53 characters end as a length error. Unlike verifying_key_from_hex, this reader refuses
  // upper-case hexadecimal.
  const std::pair<std::string, std::string_view> cases[] = {
      {upper(kPublicHex), "failed to decode hex string"},
      {std::string(kPublicHex.substr(0, 63)) + "g", "failed to decode hex string"},
      {std::string(kPublicHex.substr(0, 63)), "invalid length"},
      {"", "invalid length"},
      {std::string(kPublicBase32) + "A", "invalid length"},
      {bad_base32, "failed to decode base32 string"},
      {trailing_bits, "failed to decode base32 string"},
      {std::string(kNotAPointHex), "data is not a valid public key"},
  };
  for (const auto& [text, want] : cases) {
    auto r = node_id_from_text(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(message(r.error()), want) << text;
  }
}

}  // namespace
}  // namespace kyt::proto
