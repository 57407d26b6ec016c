/*
 * Checks SipHasher13 against fixed hashes, then checks that cutting the message differently or
 * calling finish midway leaves the result unchanged.
 */
#include "kyt-codec/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace kyt::proto {
namespace {

// Key bytes 00..07 read as a little-endian word, so 00 is lowest; kK1 holds 08..0f in the same
// way.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..0f
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

std::string counting(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Since 7 is odd, the values 3, 10, 17 and so on run through all 256 bytes before they repeat.
std::string long_message() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s.push_back(static_cast<char>((i * 7 + 3) & 0xff));
  return s;
}

std::uint64_t hash_whole(std::uint64_t k0, std::uint64_t k1, std::string_view m) {
  SipHasher13 h(k0, k1);
  h.write(m);
  return h.finish();
}

// The lengths sit around the 8-byte word edge: 7 leaves only pending bytes, 8 leaves none and 9
// leaves one.
TEST(SipHash13, KnownAnswers) {
  struct Case {
    std::size_t len;  // message: bytes 00, 01, ... of this length, key 00..0f
    std::uint64_t want;
  };
  const Case cases[] = {
      {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
      {8, 0x369095118d299a8eULL},  {9, 0x25a48eb36c063de4ULL},  {15, 0xd320d86d2a519956ULL},
      {16, 0xcc4fdd1a7d908b66ULL}, {17, 0x9cf2689063dbd80cULL}, {63, 0x9d199062b7bbb3a8ULL},
      {64, 0xf17997ec4b4a6065ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_whole(kK0, kK1, counting(c.len)), c.want) << c.len;

  EXPECT_EQ(hash_whole(0, 0, ""), 0xd1fba762150c532cULL);
  EXPECT_EQ(hash_whole(0, 0, "kyt"), 0x4d5450093f9b8ea8ULL);
  EXPECT_EQ(hash_whole(0, 0, "/home/user/.local/share/kyt-core"), 0x32cc2231cce409edULL);
  EXPECT_EQ(hash_whole(0x0123456789abcdefULL, 0xfedcba9876543210ULL, long_message()),
            0x3a3c8ca0cb1890aaULL);
}

TEST(SipHash13, ChunksGiveTheSameHashAsOneWrite) {
  const std::string m = long_message();
  const std::uint64_t whole = hash_whole(0x0123456789abcdefULL, 0xfedcba9876543210ULL, m);
  // Chunks below 8 fill the tail over several writes, 8 keeps it empty, and 19 mixes a top-up,
  // full words and a new tail in one write.
  for (std::size_t chunk = 1; chunk <= 19; ++chunk) {
    SipHasher13 h(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
    for (std::size_t i = 0; i < m.size(); i += chunk) h.write(std::string_view(m).substr(i, chunk));
    EXPECT_EQ(h.finish(), whole) << chunk;
  }
  // Uneven chunks, including empty writes.
  SipHasher13 h(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
  std::size_t at = 0, step = 0;
  while (at < m.size()) {
    // The sizes run 0, 1, up to 12 and then start again, so the first write is empty; min keeps
    // the last one inside the message.
    std::size_t n = std::min(m.size() - at, step++ % 13);
    h.write(std::string_view(m).substr(at, n));
    at += n;
  }
  EXPECT_EQ(h.finish(), whole);
}

TEST(SipHash13, FinishDoesNotDisturbTheState) {
  SipHasher13 h(kK0, kK1);
  h.write(counting(9));
  EXPECT_EQ(h.finish(), 0x25a48eb36c063de4ULL);
  EXPECT_EQ(h.finish(), 0x25a48eb36c063de4ULL);
  // Nine bytes leave one pending, so these eight complete that word and leave one new pending
  // byte. The hash must match the 17-byte row of KnownAnswers.
  std::string rest = counting(17).substr(9);
  h.write(rest);
  EXPECT_EQ(h.finish(), 0x9cf2689063dbd80cULL);
}

}  // namespace
}  // namespace kyt::proto
