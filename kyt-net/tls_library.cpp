/*
 * Sets GnuTLS up on the first call and remembers the result, failure included.
 */
#include "kyt-net/tls_library.h"

#include <gnutls/gnutls.h>

#include <mutex>

namespace kyt::net {

bool tls_library_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = gnutls_global_init() >= 0; });
  return ready;
}

}  // namespace kyt::net
