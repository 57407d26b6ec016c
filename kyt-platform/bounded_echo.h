#pragma once
// A value from outside (an argument, an environment variable) as an outcome
// line echoes it: short enough to read, however long the value.
#include <cstddef>
#include <string>
#include <string_view>

namespace kyt::platform {

inline constexpr std::size_t kEchoLimit = 200;

// `text` whole when it is at most kEchoLimit bytes; else its first bytes up
// to that limit (cut at a UTF-8 character boundary) and "… (<n> bytes in
// all)".
std::string bounded_echo(std::string_view text);

}  // namespace kyt::platform
