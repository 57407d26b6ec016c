#include "kyt/entry.h"

// GnuTLS is linked statically; its load-time set-up would run in every
// command, although most never use TLS. This tells it to skip that set-up:
// the network and pairing code initialise it on first use
// (net::tls_library_ready).
extern "C" int _gnutls_global_init_skip() { return 1; }

int main(int argc, char** argv) { return kyt::cli::program_main(argc, argv); }
