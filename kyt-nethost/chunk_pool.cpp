#include "kyt-nethost/chunk_pool.h"

namespace kyt::daemon {

ChunkBytes ChunkPool::make(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < min_pooled_) return std::make_shared<const Block>(bytes.begin(), bytes.end());
  std::unique_ptr<Block> block;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      block = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!block) block = std::make_unique<Block>();
  block->assign(bytes.begin(), bytes.end());
  // The deleter keeps the pool alive for as long as any of its chunks.
  return ChunkBytes(block.release(),
                    [pool = shared_from_this()](const Block* b) { pool->give_back(const_cast<Block*>(b)); });
}

void ChunkPool::give_back(Block* block) {
  std::unique_ptr<Block> owned(block);
  std::lock_guard lock(mu_);
  if (free_.size() < keep_) free_.push_back(std::move(owned));
}

std::size_t ChunkPool::idle() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

}  // namespace kyt::daemon
