// A stream's receive block against a plain byte queue: bytes come out in
// the order they went in, whatever mix of packet sizes and read sizes,
// across the moves of the unread tail and the release of a large block.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "kyt-net/quic_core.h"

namespace kyt::net {
namespace {

TEST(RecvBlock, KeepsOrderAcrossMovesAndReleases) {
  std::mt19937 rng(5);
  RecvBlock block;
  std::deque<std::uint8_t> expected;
  std::uint8_t next = 0;
  std::vector<std::uint8_t> packet, out(70000);
  for (int step = 0; step < 4000; ++step) {
    // Packets of up to 1500 bytes; reads of up to 64 KiB, sometimes
    // emptying the block, sometimes leaving most of it.
    if (rng() % 3 != 0) {
      packet.resize(rng() % 1500);
      for (auto& b : packet) b = next++;
      block.append(packet.data(), packet.size());
      expected.insert(expected.end(), packet.begin(), packet.end());
    } else {
      const std::size_t want = rng() % 4 == 0 ? out.size() : rng() % 3000;
      const std::size_t got = block.take(out.data(), want);
      ASSERT_EQ(got, std::min(want, expected.size()));
      for (std::size_t i = 0; i < got; ++i, expected.pop_front()) ASSERT_EQ(out[i], expected.front()) << step;
    }
    ASSERT_EQ(block.size(), expected.size());
    ASSERT_EQ(block.empty(), expected.empty());
  }
  // A burst far past the kept size, read out whole.
  packet.assign(400 << 10, 9);
  block.append(packet.data(), packet.size());
  std::vector<std::uint8_t> all(block.size());
  EXPECT_EQ(block.take(all.data(), all.size()), all.size());
  EXPECT_TRUE(block.empty());
  ASSERT_EQ(all.size(), expected.size() + packet.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), all.begin()));
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), all.begin() + static_cast<std::ptrdiff_t>(expected.size())));
  block.clear();
  EXPECT_EQ(block.take(out.data(), out.size()), 0u);
}

}  // namespace
}  // namespace kyt::net
