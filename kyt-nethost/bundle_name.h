#pragma once
// The form of a peer-chosen text put into the name of a scratch file.
#include <string>
#include <string_view>

namespace kyt::daemon {

// `text` with every character that is not an ASCII letter, an ASCII digit
// or "-" replaced by one "_" (one per character, whatever its UTF-8
// length): pure ASCII, as many characters as `text` has.
std::string bundle_name_form(std::string_view text);

}  // namespace kyt::daemon
