#include "kyt-nethost/chunk_pool.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kyt::daemon
