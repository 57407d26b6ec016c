#pragma once
// The recent output of one hosted session: chunks of program output numbered
// by seq, oldest first, bounded by a number of chunks (not bytes).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace kyt::daemon {

// One read of the program's output (at most 8192 bytes) and its number.
struct OutputChunk {
  std::uint64_t seq = 0;
  std::string bytes;
};

class OutputRing {
 public:
  // Appends a chunk, then drops the oldest chunks while more than
  // `capacity` are kept.
  void push(OutputChunk chunk, std::uint64_t capacity);
  // Copies of every chunk whose seq is `from_seq` or more, oldest first;
  // empty when `from_seq` is past the newest chunk.
  std::vector<OutputChunk> since(std::uint64_t from_seq) const;

  std::size_t size() const { return chunks_.size(); }
  bool empty() const { return chunks_.empty(); }
  void clear() { chunks_.clear(); }
  const std::deque<OutputChunk>& chunks() const { return chunks_; }

 private:
  std::deque<OutputChunk> chunks_;
};

}  // namespace kyt::daemon
