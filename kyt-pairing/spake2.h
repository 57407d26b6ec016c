#pragma once
// SPAKE2 (RFC 9382's shape) on the edwards25519 group with libsodium:
// M and N are RFC 9382's edwards25519 points, w = SHA-512(password) mod L,
// side A sends X = x*G + w*M, side B sends Y = y*G + w*N, each prefixed by
// its side letter ("A" or "B"); both derive K and the shared key
// SHA-256(TT), TT = len|A-id|len|B-id|len|X|len|Y|len|K|len|w with 8-byte
// little-endian lengths.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "kyt-pairing/crypto_kit.h"
#include "kyt-pairing/secret_bytes.h"

namespace kyt::pairing {

inline constexpr std::size_t kSpakeMessageLen = 33;
using SpakeMessage = std::array<std::uint8_t, kSpakeMessageLen>;
using SharedKey = SecretBytes<32>;

// RFC 9382's edwards25519 blinding points (RFC 8032 encodings).
extern const std::array<std::uint8_t, 32> kSpakeM;
extern const std::array<std::uint8_t, 32> kSpakeN;

enum class SpakeSide { A, B };

class Spake2 {
 public:
  // Draws a fresh secret scalar from the operating system's random source.
  static Spake2 start(SpakeSide side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                      std::span<const std::uint8_t> id_b);
  // The same with a given scalar (reduced mod L), for fixed test vectors.
  static Spake2 start_with_scalar(SpakeSide side, std::span<const std::uint8_t> password,
                                  std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b,
                                  std::span<const std::uint8_t, 32> scalar);

  const SpakeMessage& message() const { return message_; }

  // The shared key from the peer's message, or "invalid length", "bad
  // side" or "corrupt message" (not a canonical point of the prime-order
  // subgroup, or a peer value that makes the shared point the identity).
  std::expected<SharedKey, std::string> finish(std::span<const std::uint8_t> peer) const;

 private:
  Spake2() = default;
  SpakeSide side_ = SpakeSide::A;
  SecretBytes<32> scalar_;
  SecretBytes<32> w_;
  Bytes id_a_, id_b_;
  SpakeMessage message_{};
};

}  // namespace kyt::pairing
