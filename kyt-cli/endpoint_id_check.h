#pragma once
// The check every endpoint command makes before an id from the command line
// or the environment becomes part of a path.
#include <string_view>

namespace kyt::cli {

// Exit code of a command refused for an id that is not an endpoint id.
inline constexpr int kInvalidIdExit = 2;

// True when `id` passes the endpoint id rule; otherwise prints
// "ERROR: invalid id: {reason}" on standard error and returns false.
bool id_usable_as_path(std::string_view id);

// True when `target` is an endpoint address "[subnet:]id[@node]";
// otherwise prints "INVALID_ID:{target}: {what is wrong, in words}" on
// standard error (as `kyt endpoint run` refuses an id) and returns false.
bool address_usable(std::string_view target);

}  // namespace kyt::cli
