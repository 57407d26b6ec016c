/*
 * Holds the text codecs to fixed behaviour from three sides: known vectors in both directions,
 * round trips over many lengths and byte values, and malformed texts that must be refused. Decoder
 * results are compared directly with byte vectors, so a refusal fails the check just as wrong
 * bytes do. The last test covers the wording and offsets of the base64 error text.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kyt-codec/base32.h"
#include "kyt-codec/base64.h"
#include "kyt-codec/hex.h"

namespace kyt::proto {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648 section 10 test vectors.
struct Vector {
  const char* plain;
  const char* b64;
  const char* b32;  // lower-case, unpadded
  const char* hex;
};
// Each length leaves a different number of spare bits. "fo" is 16 bits: base64 takes three symbols
// (18 bits, two spare, one '=' to fill the group), base32 takes four symbols (20 bits, four
// spare).
constexpr Vector kRfc4648[] = {
    {"", "", "", ""},
    {"f", "Zg==", "my", "66"},
    {"fo", "Zm8=", "mzxq", "666f"},
    {"foo", "Zm9v", "mzxw6", "666f6f"},
    {"foob", "Zm9vYg==", "mzxw6yq", "666f6f62"},
    {"fooba", "Zm9vYmE=", "mzxw6ytb", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "mzxw6ytboi", "666f6f626172"},
};

TEST(Codecs, Rfc4648Vectors) {
  for (const auto& v : kRfc4648) {
    const auto raw = bytes_of(v.plain);
    EXPECT_EQ(base64_encode(raw), v.b64);
    EXPECT_EQ(base64_encode(std::string_view(v.plain)), v.b64);
    EXPECT_EQ(base32_encode(raw), v.b32);
    EXPECT_EQ(hex_encode(raw), v.hex);
    EXPECT_EQ(hex_encode(std::string_view(v.plain)), v.hex);
    // The empty row also shows that "" decodes successfully to no bytes, as opposed to being
    // refused.
    EXPECT_EQ(base64_decode(v.b64), raw) << v.b64;
    EXPECT_EQ(base32_decode(v.b32), raw) << v.b32;
    EXPECT_EQ(hex_decode(v.hex), raw) << v.hex;
  }
  EXPECT_EQ(base32_encode(bytes_of("foobar"), true), "MZXW6YTBOI");
  // Base32 and hex decoding ignore letter case, even when it is mixed within one text.
  EXPECT_EQ(base32_decode("MZXW6YTBOI"), bytes_of("foobar"));
  EXPECT_EQ(base32_decode("MzXw6YtBoI"), bytes_of("foobar"));
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0x00, 0xab, 0x7f}), "00ab7f");
  EXPECT_EQ(hex_decode("00AB7f"), (std::vector<std::uint8_t>{0x00, 0xab, 0x7f}));
}

TEST(Codecs, RoundTripEveryLengthAndByte) {
  // The fixed seed yields the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Lengths 0 to 70 hit each remainder of the 3-byte base64 group and the 5-byte base32 group many
  // times.
  for (std::size_t n = 0; n <= 70; ++n) {
    std::vector<std::uint8_t> raw(n);
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
    // One byte of ones fills the used part of the last symbol: "/w==" in base64, "74" in base32.
    if (n == 1) raw[0] = 0xff;
    EXPECT_EQ(base64_decode(base64_encode(raw)), raw);
    EXPECT_EQ(base32_decode(base32_encode(raw)), raw);
    EXPECT_EQ(base32_decode(base32_encode(raw, true)), raw);
    EXPECT_EQ(hex_decode(hex_encode(raw)), raw);
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
}

// Unused bits must be zero so that a byte string has one spelling: 'g' is 32 (100000), but 'h' is
// 33 (100001), whose low four bits belong to no byte.
TEST(Codecs, Base64IsStrict) {
  for (const char* bad : {
           "Zg",          // padding missing
           "Zg=",         // length not a multiple of 4
           "Zh==",        // unused bits not zero
           "Zm9=",        // unused bits not zero
           "Z===",        // one character cannot hold a byte
           "====",        //
           "Zg=a",        // padding in the middle
           "Zg==Zg==",    // padding before the end
           " Zg==",       // white space
           "Zg==\n",      //
           "Zm9v\nYg==",  //
           "Zm-_",        // URL-safe alphabet
           "Zm9v!g==",    //
       }) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

// 1, 3 or 6 symbols carry 5, 15 or 30 bits, which leaves a whole symbol or more unused. In "mz"
// the 'z' is 25 (11001), and its last two bits should be zero.
TEST(Codecs, Base32IsStrict) {
  for (const char* bad : {
           "m",         // impossible lengths
           "mzx",       //
           "mzxw6y",    //
           "mz",        // trailing bits not zero
           "mzxw7",     //
           "my======",  // padding is not accepted
           "m1",        // not in the alphabet
           "m8",        //
           "my ",       //
           "mzxw6ytboi\n",
       }) {
    EXPECT_FALSE(base32_decode(bad)) << bad;
  }
}

TEST(Codecs, HexIsStrict) {
  // "0x12" and the two-byte UTF-8 character have even lengths, so they must fail on their symbols.
  for (const char* bad : {"abc", "0", "zz", "0x12", "12 ", " 12", "1g", "\xc3\xa9"}) {
    EXPECT_FALSE(hex_decode(bad)) << bad;
  }
}

TEST(Base64Error, NamesWhatIsWrong) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  // Valid text, the empty one included, gives no error. Offsets count from zero. In "aGl=" the 'l'
  // is 37 (100101), so its two spare bits are 01.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"aGk=", std::nullopt},
      {"aGk", "invalid length 3 (not a multiple of 4)"},
      {"aG=k", "invalid padding at offset 2"},
      {"a-k=", "invalid symbol 0x2d at offset 1"},
      {"aGl=", "invalid last symbol at offset 2 (unused bits are not zero)"},
  };
  for (const Case& c : cases) EXPECT_EQ(base64_error_text(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace kyt::proto
