#pragma once
// The bytes a terminal sends for one key press, so the keys a person types
// reach a hosted program as if its own terminal had sent them.
#include <string>

#include "kyt-term/key_decoder.h"

namespace kyt::cli {

// ESC [ X when m is 1, else ESC [ 1 ; m X.
std::string cursor_key_bytes(char final, unsigned m);

// ESC [ n ~ when m is 1, else ESC [ n ; m ~.
std::string tilde_key_bytes(unsigned n, unsigned m);

// The bytes of `key`; empty when the key sends nothing. The modifier
// parameter m is 1 plus Shift 1, Alt 2, Control 4.
std::string key_to_terminal_bytes(const term::KeyPress& key);

}  // namespace kyt::cli
