/*
 * Implements the HMAC, SHA-512 and HKDF primitives over GnuTLS and libsodium. The GnuTLS paths
 * first check that the library is ready, and any failure there aborts the process, so callers get
 * a digest or key and never an error to handle.
 */
#include "kyt-pairing/crypto_kit.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include "kyt-net/tls_library.h"

#include <cstdlib>

namespace kyt::pairing {
namespace {

gnutls_datum_t datum(std::span<const std::uint8_t> b) {
  // An empty span may carry a null pointer; this byte gives GnuTLS a valid address with size 0.
  static std::uint8_t empty = 0;
  return {b.empty() ? &empty : const_cast<std::uint8_t*>(b.data()), static_cast<unsigned>(b.size())};
}

// These calls only fail on impossible arguments (an unknown algorithm, an
// over-long output); a failure means the library is broken.
void must(int rc) {
  if (rc < 0) std::abort();
}

void library_ready() {
  if (!net::tls_library_ready()) std::abort();
}

}  // namespace

Digest20 hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  library_ready();
  Digest20 out{};
  must(gnutls_hmac_fast(GNUTLS_MAC_SHA1, key.data(), key.size(), message.data(), message.size(), out.data()));
  return out;
}

Digest64 sha512(std::span<const std::uint8_t> message) {
  Digest64 out{};
  crypto_hash_sha512(out.data(), message.data(), message.size());
  return out;
}

Bytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                  std::span<const std::uint8_t> info, std::size_t length) {
  // HKDF numbers its 32-byte blocks with a single byte, so 255 blocks are the most it can produce.
  if (length > 255 * 32) std::abort();
  library_ready();
  std::uint8_t prk[32];
  gnutls_datum_t key = datum(ikm);
  gnutls_datum_t salt_d = datum(salt);
  must(gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &key, &salt_d, prk));
  Bytes out(length);
  gnutls_datum_t prk_d{prk, sizeof prk};
  gnutls_datum_t info_d = datum(info);
  // A zero length skips the expansion and returns an empty result.
  if (length) must(gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_d, &info_d, out.data(), length));
  sodium_memzero(prk, sizeof prk);
  return out;
}

}  // namespace kyt::pairing
