#pragma once
// Matching a user message against a manifest hint's keywords.
#include <optional>
#include <string>
#include <string_view>

#include "kyt-runtime/manifest.h"

namespace kyt::runtime {

// The first keyword of `hint` that matches `message`, as written in the
// manifest, or nothing. Plain keywords match as substrings of the lower-cased
// message (an empty keyword matches every message); with `regex` each keyword
// is a pattern searched in the message as given, and a pattern that does not
// compile is skipped.
std::optional<std::string> match_hint(const Hint& hint, std::string_view message);

}  // namespace kyt::runtime
