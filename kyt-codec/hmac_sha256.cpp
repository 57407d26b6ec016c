/*
 * Computes a keyed MAC through libsodium and returns it as hex text, or an empty string when the
 * library cannot start.
 */
#include "kyt-codec/hmac_sha256.h"

#include <sodium.h>

namespace kyt::proto {

std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::string_view data) {
  if (sodium_init() < 0) return {};  // the library cannot run at all
  crypto_auth_hmacsha256_state state;
  // The init, update, final form takes a key of any length, unlike the one-shot call with its
  // fixed key size.
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&state, mac);
  // The state is derived from the key, so it is wiped before the stack is reused.
  sodium_memzero(&state, sizeof state);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof mac);
  for (unsigned char b : mac) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace kyt::proto
