#pragma once
// GnuTLS is linked statically and its load-time set-up is skipped in the
// `kyt` executable (most commands never touch TLS, and that set-up would
// cost every one of them): code that calls GnuTLS calls tls_library_ready()
// first.

namespace kyt::net {

// Initialises GnuTLS once per process (thread-safe, idempotent); false when
// the library could not be initialised.
bool tls_library_ready();

}  // namespace kyt::net
