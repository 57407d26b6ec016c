/*
 * Draws a random nonzero 64-bit number with libsodium, drawing again on 0.
 */
#include "kyt-store/fresh_number.h"

#include <sodium.h>

#include <cstdlib>

namespace kyt::store {

std::uint64_t fresh_id_number() {
  // sodium_init returns 1 when it has already run, so repeated calls pass.
  if (::sodium_init() < 0) std::abort();
  std::uint64_t n = 0;
  while (n == 0) ::randombytes_buf(&n, sizeof n);
  return n;
}

}  // namespace kyt::store
