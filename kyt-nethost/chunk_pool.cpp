#include "kyt-nethost/chunk_pool.h"

namespace kyt::daemon {

ChunkBytes ChunkPool::make(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < min_pooled_) return std::make_shared<const Block>(bytes.begin(), bytes.end());
  std::unique_ptr<Block> block = take_idle();
  if (!block) block = std::make_unique<Block>();
  block->assign(bytes.begin(), bytes.end());
  return share(std::move(block));
}

ChunkBytes ChunkPool::adopt(Block& buf, std::size_t n) {
  if (n < min_pooled_) return make(std::span(buf).first(n));
  const std::size_t size = buf.size();
  std::unique_ptr<Block> block = take_idle();
  // Without an idle block the bytes are copied into a new one: a new
  // block given to `buf` would be zero-filled first, then read into.
  if (!block) return make(std::span(buf).first(n));
  block->swap(buf);
  block->resize(n);
  // An idle block last held a chunk of at least min_pooled bytes: little
  // or nothing of it is filled here.
  buf.resize(size);
  return share(std::move(block));
}

std::unique_ptr<ChunkPool::Block> ChunkPool::take_idle() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      std::unique_ptr<Block> block = std::move(free_.back());
      free_.pop_back();
      return block;
    }
  }
  return nullptr;
}

ChunkBytes ChunkPool::share(std::unique_ptr<Block> block) {
  // The deleter keeps the pool alive for as long as any of its chunks.
  return ChunkBytes(block.release(),
                    [pool = shared_from_this()](const Block* b) { pool->give_back(const_cast<Block*>(b)); });
}

void ChunkPool::give_back(Block* block) {
  std::unique_ptr<Block> owned(block);
  std::lock_guard lock(mu_);
  if (free_.size() < keep_) free_.push_back(std::move(owned));
}

void ChunkPool::clear_idle() {
  std::vector<std::unique_ptr<Block>> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(free_);
  }
}

std::size_t ChunkPool::idle() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

}  // namespace kyt::daemon
