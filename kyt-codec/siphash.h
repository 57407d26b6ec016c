#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds), the
// incremental form: bytes may be fed in any number of chunks.
#include <cstdint>
#include <string_view>

namespace kyt::proto {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void write(std::string_view bytes);
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;     // pending bytes, little-endian
  std::size_t ntail_ = 0;      // how many pending bytes
  std::uint64_t length_ = 0;   // total bytes written
};

}  // namespace kyt::proto
