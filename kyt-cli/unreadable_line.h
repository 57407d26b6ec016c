#pragma once
// The failure line of a command that finds something it needs cannot be
// read: what cannot be read is never taken for absent or empty.
#include <optional>
#include <string>
#include <string_view>

namespace kyt::cli {

// Prints "<label>: <closed>" and a line break on standard error when
// `closed` holds why something cannot be read ("cannot read <path>: <OS
// error>"); true when it printed, so the caller stops without changing
// anything.
bool said_unreadable(std::string_view label, const std::optional<std::string>& closed);

}  // namespace kyt::cli
