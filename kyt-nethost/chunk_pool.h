#pragma once
// Recycled buffers for the large chunks the network host's stream readers
// hand on. A fresh 64 KiB block per chunk costs page faults on every
// chunk; a block given back when its last holder drops it is warm.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kyt-nethost/net_event_queue.h"

namespace kyt::daemon {

class ChunkPool : public std::enable_shared_from_this<ChunkPool> {
 public:
  // Chunks of at least `min_pooled` bytes use recycled blocks (so a block
  // is never more than twice what its chunk holds when min_pooled is half
  // the largest chunk); at most `keep` idle blocks are kept.
  ChunkPool(std::size_t min_pooled, std::size_t keep) : min_pooled_(min_pooled), keep_(keep) {}

  using Block = std::vector<std::uint8_t>;
  // A chunk holding a copy of `bytes`.
  ChunkBytes make(std::span<const std::uint8_t> bytes);
  // A chunk of the first `n` bytes of `buf`: a large one takes `buf`'s
  // storage over without a copy and leaves `buf` an idle block of the same
  // size to read the next into; a small one, or any while no block is
  // idle, is a copy.
  ChunkBytes adopt(Block& buf, std::size_t n);
  // Idle blocks held now.
  std::size_t idle() const;
  // Frees the idle blocks (the pool is quiet: their memory goes back).
  void clear_idle();

 private:
  // An idle block, or null when there is none.
  std::unique_ptr<Block> take_idle();
  // `block` as a chunk that goes back to the pool when its last holder
  // drops it.
  ChunkBytes share(std::unique_ptr<Block> block);
  void give_back(Block* block);

  const std::size_t min_pooled_;
  const std::size_t keep_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Block>> free_;
};

}  // namespace kyt::daemon
