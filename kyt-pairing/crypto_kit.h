#pragma once
// The hash and MAC primitives of pairing and membership proofs: HMAC-SHA-1
// and HKDF from GnuTLS, SHA-256/512 and HMAC-SHA-256 from libsodium, and a
// constant-time comparison.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kyt-proto/constant_time.h"
#include "kyt-proto/sha256.h"

namespace kyt::pairing {

using Bytes = std::vector<std::uint8_t>;
using Digest20 = std::array<std::uint8_t, 20>;
using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;

Digest20 hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
using proto::hmac_sha256;
using proto::sha256;
Digest64 sha512(std::span<const std::uint8_t> message);

// HKDF with SHA-256 (RFC 5869): extract with `salt`, expand to `length`
// bytes (at most 255 * 32).
Bytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                  std::span<const std::uint8_t> info, std::size_t length);

using proto::constant_time_equal;

// The bytes of a text.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Big-endian appenders for building derivation messages.
inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void put_u64(Bytes& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void put_bytes(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
inline void put_text(Bytes& out, std::string_view t) { put_bytes(out, as_bytes(t)); }

}  // namespace kyt::pairing
