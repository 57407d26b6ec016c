// The implementation of toml++, compiled once: every other file includes the
// library with TOML_HEADER_ONLY=0 and sees only its declarations. Debian ships
// toml++ as a shared library only, and kyt links its dependencies statically.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
