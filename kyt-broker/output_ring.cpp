/*
 * Keeps a count-bounded window of chunks and replays from a sequence number by turning it into an
 * index, which relies on chunks being pushed in consecutive seq order.
 */
#include "kyt-broker/output_ring.h"

#include <algorithm>

namespace kyt::daemon {

void OutputRing::push(OutputChunk chunk, std::uint64_t capacity) {
  chunks_.push_back(std::move(chunk));
  while (chunks_.size() > capacity) chunks_.pop_front();
}

std::vector<OutputChunk> OutputRing::since(std::uint64_t from_seq) const {
  std::vector<OutputChunk> out;
  if (chunks_.empty() || from_seq > chunks_.back().seq) return out;
  // Seqs are consecutive, so the first wanted chunk sits at a known offset.
  const std::uint64_t oldest = chunks_.front().seq;
  // With seqs 1 to 4 kept, from_seq 3 gives index 2, while from_seq 0 predates the window and
  // gives index 0.
  std::size_t start = from_seq <= oldest ? 0 : static_cast<std::size_t>(from_seq - oldest);
  out.reserve(chunks_.size() - std::min(start, chunks_.size()));
  for (std::size_t i = start; i < chunks_.size(); ++i) {
    if (chunks_[i].seq >= from_seq) out.push_back(chunks_[i]);
  }
  return out;
}

}  // namespace kyt::daemon
