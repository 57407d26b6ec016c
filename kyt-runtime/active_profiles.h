#pragma once
// The registry's record of activated adapter selections,
// `active-profiles.toml`: host program name -> "name" or "name:profile".
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "kyt-runtime/toml_errors.h"

namespace kyt::runtime {

// Entries ordered by key in byte order.
using ActiveProfiles = std::map<std::string, std::string>;

// The table read from the text of active-profiles.toml: every top-level key
// with its string value, as written; a value that is not a string, or text
// that is not TOML, gives the reader's fault.
std::expected<ActiveProfiles, TomlError> read_active_profiles(std::string_view text);

// The TOML text of `profiles`: one `key = "value"` line per entry, in key order.
std::string active_profiles_to_toml(const ActiveProfiles& profiles);

}  // namespace kyt::runtime
