/*
 * Computes SipHash-1-3 over a message that may arrive in pieces. write mixes each full 8-byte
 * little-endian word into four state words and keeps the 0 to 7 bytes left over in tail_, so the
 * result does not depend on how the message was cut. finish adds the last word and the closing
 * rounds on a copy of the state, so writing may go on afterwards.
 */
#include "kyt-codec/siphash.h"

#include <bit>

namespace kyt::proto {

namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(std::string_view bytes) {
  auto compress = [this](std::uint64_t m) {
    v3_ ^= m;
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  length_ += n;
  // Top up the pending word first.
  while (ntail_ != 0 && ntail_ < 8 && n > 0) {
    tail_ |= std::uint64_t{*p++} << (8 * ntail_++);
    --n;
  }
  if (ntail_ == 8) {
    compress(tail_);
    tail_ = 0;
    ntail_ = 0;
  }
  for (; n >= 8; n -= 8, p += 8) compress(load_le64(p));
  // Input is left here only when the tail is empty, so at most 7 bytes are stored and tail_ never
  // overflows.
  for (std::size_t i = 0; i < n; ++i) tail_ |= std::uint64_t{p[i]} << (8 * ntail_++);
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The low 8 bits of the total length fill the top byte, which the pending bytes leave free: a
  // 9-byte message gives 9 << 56 combined with its last byte.
  const std::uint64_t b = (length_ & 0xff) << 56 | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace kyt::proto
