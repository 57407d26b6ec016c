#pragma once
// The debug literal form of texts and characters: double (or single) quotes
// around the text, with \\, \", \n, \r, \t, \0 and \u{..} escapes for control
// and other non-printable characters; printable Unicode is kept as it is.
#include <string>
#include <string_view>

namespace kyt::proto {

// `"text"` with debug escapes (a single quote is not escaped).
std::string debug_str(std::string_view text);

// `'c'` with debug escapes (a double quote is not escaped).
std::string debug_char(char32_t c);

}  // namespace kyt::proto
