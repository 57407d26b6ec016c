#pragma once
// The three standard descriptors of a process that was started with some of
// them closed.
#include <expected>
#include <string>

namespace kyt::platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so the
// next descriptor the process opens (a socket, a lock file) can never take
// one of their numbers: a closed standard input then reads as an empty one
// and output to a closed standard output or error goes nowhere. Descriptors
// that are open are left as they are. Returns the reason when /dev/null
// cannot be opened.
std::expected<void, std::string> ensure_standard_fds();

}  // namespace kyt::platform
