#pragma once
// The status of an endpoint as the listings and the picker show it: its
// word, its terminal colour and its square.
#include <string>
#include <string_view>

namespace kyt::cli {

enum class EndpointStatus { Offline, Suspended, Online, OnlineHarnessOnly, OnlineControlled, Unbound };

// "OFFLINE", "SUSPENDED", "ONLINE", "ONLINE - HARNESS ONLY",
// "ONLINE + CONTROLLED" or "UNBOUND".
std::string_view status_word(EndpointStatus status);

// The SGR colour code: 90, 90, 32, 93, 34, 31 in the order above.
int status_color(EndpointStatus status);

// "\x1b[<code>m<text>\x1b[0m" with the status's colour code, as kyt's own
// styling (`sgr`), which the person writers keep.
std::string colored(EndpointStatus status, std::string_view text);

// The status square: hollow "▢" for Offline and OnlineHarnessOnly, filled
// "■" otherwise; wrapped in the status colour when `color` is set.
std::string status_glyph(EndpointStatus status, bool color);

// What the two squares stand for, in the status words the listings show:
// "■ UNBOUND, ONLINE, ONLINE + CONTROLLED, SUSPENDED · ▢ OFFLINE, ONLINE -
// HARNESS ONLY (no control)".
std::string_view status_marks_legend();

}  // namespace kyt::cli
