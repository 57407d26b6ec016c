/*
 * Carries out one side of the password-based key exchange. start draws a scalar and hands over to
 * start_with_scalar, which stores the scalar, the password scalar w, both identities and the
 * outgoing message; finish combines that state with the peer's message. Both sides must pass the
 * identities in the same A, B order. Differing passwords are not reported as an error by finish:
 * the two sides just end up with different keys.
 */
#include "kyt-pairing/spake2.h"

#include <sodium.h>

#include <cstdlib>

namespace kyt::pairing {

const std::array<std::uint8_t, 32> kSpakeM = {
    0xd0, 0x48, 0x03, 0x2c, 0x6e, 0xa0, 0xb6, 0xd6, 0x97, 0xdd, 0xc2, 0xe8, 0x6b, 0xda, 0x85, 0xa3,
    0x3a, 0xda, 0xc9, 0x20, 0xf1, 0xbf, 0x18, 0xe1, 0xb0, 0xc6, 0xd1, 0x66, 0xa5, 0xce, 0xcd, 0xaf};
const std::array<std::uint8_t, 32> kSpakeN = {
    0xd3, 0xbf, 0xb5, 0x18, 0xf4, 0x4f, 0x34, 0x30, 0xf2, 0x9d, 0x0c, 0x92, 0xaf, 0x50, 0x38, 0x65,
    0xa1, 0xed, 0x32, 0x81, 0xdc, 0x69, 0xb3, 0x5d, 0xd8, 0x68, 0xba, 0x85, 0xf8, 0x86, 0xc4, 0xab};

namespace {

// Lowest byte first: 300 is written as 2c 01 and six zero bytes.
void put_le_len(Bytes& out, std::size_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(std::uint64_t(n) >> (8 * i)));
}

// The length prefix keeps neighbouring fields apart; without it the identities "ab", "c" and "a",
// "bc" would hash alike.
void put_tt(Bytes& out, std::span<const std::uint8_t> b) {
  put_le_len(out, b.size());
  put_bytes(out, b);
}

}  // namespace

Spake2 Spake2::start(SpakeSide side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                     std::span<const std::uint8_t> id_b) {
  // sodium_init returns 1 when already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) std::abort();
  SecretBytes<32> scalar;
  do crypto_core_ed25519_scalar_random(scalar.data());
  while (sodium_is_zero(scalar.data(), 32));
  return start_with_scalar(side, password, id_a, id_b, scalar.span());
}

Spake2 Spake2::start_with_scalar(SpakeSide side, std::span<const std::uint8_t> password,
                                 std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b,
                                 std::span<const std::uint8_t, 32> scalar) {
  if (sodium_init() < 0) std::abort();
  Spake2 s;
  s.side_ = side;
  s.id_a_.assign(id_a.begin(), id_a.end());
  s.id_b_.assign(id_b.begin(), id_b.end());
  // Reduce the given scalar mod L.
  std::uint8_t wide[64] = {};
  // The reduction reads 64 little-endian bytes, so the 32-byte scalar goes in the low half and the
  // rest stays zero.
  std::copy(scalar.begin(), scalar.end(), wide);
  crypto_core_ed25519_scalar_reduce(s.scalar_.data(), wide);
  Digest64 h = sha512(password);
  crypto_core_ed25519_scalar_reduce(s.w_.data(), h.data());
  sodium_memzero(h.data(), h.size());
  sodium_memzero(wide, sizeof wide);

  std::uint8_t xg[32], wm[32];
  // Each side blinds with its own point, and finish removes the peer's with the other one.
  const auto& blind = side == SpakeSide::A ? kSpakeM : kSpakeN;
  if (crypto_scalarmult_ed25519_base_noclamp(xg, s.scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(wm, s.w_.data(), blind.data()) != 0)
    std::abort();  // only a zero scalar gets here, which start never draws
  s.message_[0] = side == SpakeSide::A ? 'A' : 'B';
  crypto_core_ed25519_add(s.message_.data() + 1, xg, wm);
  sodium_memzero(xg, sizeof xg);
  return s;
}

std::expected<SharedKey, std::string> Spake2::finish(std::span<const std::uint8_t> peer) const {
  // Checked first, because the side letter and the 32 point bytes are read without further bounds
  // checks.
  if (peer.size() != kSpakeMessageLen) return std::unexpected(std::string("invalid length"));
  // Expecting the opposite letter also refuses our own message sent back to us.
  const std::uint8_t want = side_ == SpakeSide::A ? 'B' : 'A';
  if (peer[0] != want) return std::unexpected(std::string("bad side"));
  const std::uint8_t* point = peer.data() + 1;
  // Canonical, on the curve, not of small order and in the prime-order
  // subgroup: small-order components would leak bits of our scalar.
  if (!crypto_core_ed25519_is_valid_point(point)) return std::unexpected(std::string("corrupt message"));
  const auto& peer_blind = side_ == SpakeSide::A ? kSpakeN : kSpakeM;
  std::uint8_t wblind[32], unblinded[32];
  SecretBytes<32> k;
  if (crypto_scalarmult_ed25519_noclamp(wblind, w_.data(), peer_blind.data()) != 0) std::abort();
  // For side A this is (y*G + w*N) - w*N = y*G; multiplying by x gives x*y*G, the same point side
  // B reaches.
  crypto_core_ed25519_sub(unblinded, point, wblind);
  // Fails when the unblinded point or the product is the identity.
  if (crypto_scalarmult_ed25519_noclamp(k.data(), scalar_.data(), unblinded) != 0)
    return std::unexpected(std::string("corrupt message"));

  std::span<const std::uint8_t> mine(message_.data() + 1, 32);
  std::span<const std::uint8_t> theirs(point, 32);
  Bytes tt;
  // Exactly four 32-byte values, two identities and six 8-byte lengths, so the buffer never
  // reallocates and leaves no stray copy of K or w behind the wipe below.
  tt.reserve(id_a_.size() + id_b_.size() + 4 * 32 + 6 * 8);
  put_tt(tt, id_a_);
  put_tt(tt, id_b_);
  // A's point goes first on both sides, so both hash identical bytes.
  put_tt(tt, side_ == SpakeSide::A ? mine : theirs);
  put_tt(tt, side_ == SpakeSide::A ? theirs : mine);
  put_tt(tt, k.span());
  put_tt(tt, w_.span());
  Digest32 key = sha256(tt);
  sodium_memzero(tt.data(), tt.size());
  SharedKey out(key);
  sodium_memzero(key.data(), key.size());
  return out;
}

}  // namespace kyt::pairing
