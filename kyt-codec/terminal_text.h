#pragma once

#include <string>
#include <string_view>

namespace kyt::proto {

// Text that came from elsewhere (other nodes, third-party manifests, message
// bodies) is made safe for a person's terminal or a hosted program's input:
// C0 controls, DEL, C1 controls (U+0080..U+009F, encoded C2 80..C2 9F) and
// the bidirectional controls (the marks U+061C, U+200E and U+200F, and
// U+202A..U+202E and U+2066..U+2069) are removed. `terminal_safe` keeps tab
// and line feed; `terminal_safe_line` keeps neither, for one-line values
// such as ids, labels and names.
std::string terminal_safe(std::string_view text);
std::string terminal_safe_line(std::string_view text);

// The length in bytes of the C1 or bidirectional control whose UTF-8
// encoding starts at text[i] (2 or 3), 0 when none does.
std::size_t encoded_control_len(std::string_view text, std::size_t i);

// `text` for a one-line message that must tell names apart: each character
// `terminal_safe_line` would remove is shown as a \uXXXX escape instead
// (NUL as \u0000, U+202E as \u202e) and a backslash is doubled, so two
// names that differ only in such characters read differently.
std::string terminal_escaped(std::string_view text);

// True for the bidirectional controls that `terminal_safe` removes.
bool is_bidi_control(char32_t c);

// True when `text` holds any character `terminal_safe_line` would remove.
bool has_control_chars(std::string_view text);

}  // namespace kyt::proto
