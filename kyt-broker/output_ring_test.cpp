#include "kyt-broker/output_ring.h"

#include <gtest/gtest.h>

namespace kyt::daemon {
namespace {

std::vector<std::uint64_t> seqs(const std::vector<OutputChunk>& chunks) {
  std::vector<std::uint64_t> out;
  for (const auto& c : chunks) out.push_back(c.seq);
  return out;
}

TEST(OutputRing, KeepsTheNewestChunksAndReplaysFromASeq) {
  OutputRing ring;
  for (std::uint64_t seq = 0; seq < 5; ++seq) ring.push({seq, std::string(1, static_cast<char>('a' + seq))}, 4);
  ASSERT_EQ(ring.size(), 4u);
  EXPECT_EQ(ring.chunks().front().seq, 1u);  // the oldest was dropped
  EXPECT_EQ(seqs(ring.since(0)), (std::vector<std::uint64_t>{1, 2, 3, 4}));  // older than the ring: all of it
  EXPECT_EQ(seqs(ring.since(3)), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(ring.since(3)[0].bytes, "d");
  EXPECT_TRUE(ring.since(5).empty());  // past the newest
  EXPECT_TRUE(OutputRing().since(0).empty());
}

}  // namespace
}  // namespace kyt::daemon
