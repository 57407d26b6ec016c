/*
 * Checks the hashes against published vectors, then checks that hashing in pieces or from a file
 * agrees with hashing the same bytes at once. It also covers the equality helper from
 * constant_time.h. The file test writes to a temporary folder of its own and removes it at the
 * end.
 */
#include "kyt-proto/sha256.h"

#include "kyt-proto/constant_time.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace kyt::proto {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t b) { return std::vector<std::uint8_t>(n, b); }
std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4231 test cases 1, 2, 3, 6 and 7 (long keys are hashed first).
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::string data;
    std::string want;
  };
  // The 131-byte keys exceed SHA-256's 64-byte block, so HMAC must hash them down first; the
  // 20-byte and 4-byte keys are padded instead.
  const Case cases[] = {
      {bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {bytes(20, 0xaa), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {bytes(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.want) << c.data;
}

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The first piece is 777 bytes, twelve 64-byte blocks and 9 bytes over, so the second update
  // must continue a partly filled block.
  const std::string big(100'000, 'x');
  Sha256 pieces;
  pieces.update(std::string_view(big).substr(0, 777));
  pieces.update(std::string_view(big).substr(777));
  EXPECT_EQ(pieces.finish(), sha256(big));
}

TEST(Sha256, OfAFileReadInPieces) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("file-sha256-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // With a 65,536-byte buffer, 200,000 bytes need at least four reads that return data, then one
  // that returns 0.
  const std::string big(200'000, 'q');  // more than one read piece
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is hashed.
  std::ofstream(dir / "f", std::ios::binary) << big;
  EXPECT_EQ(file_sha256_hex(dir / "f"), sha256_hex(big));
  EXPECT_EQ(file_sha256_hex(dir / "missing"), std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(ConstantTimeEqual, LengthAndEveryByteCount) {
  EXPECT_TRUE(constant_time_equal(std::string_view(""), std::string_view("")));
  EXPECT_TRUE(constant_time_equal(std::string_view("token"), std::string_view("token")));
  // The difference sits in the last byte, so comparing only a prefix would wrongly pass; the next
  // case has an equal prefix but another length.
  EXPECT_FALSE(constant_time_equal(std::string_view("token"), std::string_view("tokem")));
  EXPECT_FALSE(constant_time_equal(std::string_view("token"), std::string_view("token2")));
  EXPECT_FALSE(constant_time_equal(std::string_view(""), std::string_view("a")));
}

}  // namespace
}  // namespace kyt::proto
