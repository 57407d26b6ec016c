#include "kyt-nethost/chunk_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace kyt::daemon {
namespace {

TEST(ChunkPool, LargeChunksReuseBlocksSmallOnesDoNot) {
  auto pool = std::make_shared<ChunkPool>(8, 2);
  std::vector<std::uint8_t> bytes(16);
  std::iota(bytes.begin(), bytes.end(), 0);

  ChunkBytes a = pool->make(bytes);
  const std::uint8_t* block = a->data();
  EXPECT_EQ(*a, bytes);
  a.reset();
  EXPECT_EQ(pool->idle(), 1u);

  // The block comes back holding exactly the new bytes.
  ChunkBytes b = pool->make(std::span(bytes).first(9));
  EXPECT_EQ(b->data(), block);
  EXPECT_EQ(*b, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 9));
  EXPECT_EQ(pool->idle(), 0u);

  ChunkBytes small = pool->make(std::span(bytes).first(7));
  EXPECT_EQ(small->size(), 7u);
  small.reset();
  EXPECT_EQ(pool->idle(), 0u);

  // At most `keep` idle blocks; a chunk outliving its pool's last owner
  // still frees cleanly.
  std::vector<ChunkBytes> many;
  for (int i = 0; i < 4; ++i) many.push_back(pool->make(bytes));
  many.clear();
  EXPECT_EQ(pool->idle(), 2u);
  pool.reset();
  b.reset();
}

// A reader's buffer handed over as a chunk: a large one keeps its bytes
// where they were read, and the reader gets a block of the same size back
// (the one the last chunk returned); a small one, or any while no block is
// idle, is copied.
TEST(ChunkPool, AdoptTakesLargeBuffersOverAndCopiesSmallOnes) {
  auto pool = std::make_shared<ChunkPool>(8, 2);
  std::vector<std::uint8_t> buf(16);
  std::iota(buf.begin(), buf.end(), 0);
  const std::uint8_t* first = buf.data();

  // No idle block yet: a copy, `buf` kept.
  ChunkBytes copied = pool->adopt(buf, 12);
  EXPECT_NE(copied->data(), first);
  EXPECT_EQ(buf.data(), first);
  copied.reset();
  ASSERT_EQ(pool->idle(), 1u);

  ChunkBytes a = pool->adopt(buf, 12);
  EXPECT_EQ(a->data(), first);
  EXPECT_EQ(*a, std::vector<std::uint8_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  ASSERT_EQ(buf.size(), 16u);
  EXPECT_NE(buf.data(), first);
  a.reset();
  EXPECT_EQ(pool->idle(), 1u);

  std::fill(buf.begin(), buf.end(), 7);
  ChunkBytes b = pool->adopt(buf, 16);
  EXPECT_EQ(*b, std::vector<std::uint8_t>(16, 7));
  EXPECT_EQ(buf.data(), first);  // the block `a` gave back
  EXPECT_EQ(buf.size(), 16u);

  const std::uint8_t* kept = buf.data();
  std::fill(buf.begin(), buf.end(), 3);
  ChunkBytes small = pool->adopt(buf, 5);
  EXPECT_EQ(*small, std::vector<std::uint8_t>(5, 3));
  EXPECT_NE(small->data(), kept);
  EXPECT_EQ(buf.data(), kept);
}

}  // namespace
}  // namespace kyt::daemon
