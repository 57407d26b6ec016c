#pragma once
// Rendering of help-style text for a terminal, and the per-stream colour
// decision.
//
// Markup: a heading line ("# " … up to six '#'), **strong** text, `code`
// spans and [text](target) links. With colour on, headings and strong text
// are bold (ESC[1m … ESC[22m) and code spans cyan (ESC[36m … ESC[39m); with
// colour off the markup characters are dropped. Escape sequences already in
// the text are passed through either way.
#include <optional>
#include <string>
#include <string_view>

namespace kyt::cli {

// `text` rendered with or without colour. Never fails.
std::string render_help_markdown(std::string_view text, bool color);

// The colour decision for one stream, from whether it is a terminal and the
// environment: CLICOLOR_FORCE (set, not empty and not "0") forces colour on;
// otherwise NO_COLOR (present with any value) turns it off; otherwise a
// one-byte CLICOLOR gives colour on a terminal unless it is "0"; otherwise
// colour exactly on a terminal. `clicolor` / `clicolor_force` are nullopt when
// unset or not valid UTF-8.
bool color_decision(bool is_terminal, bool no_color_set, std::optional<std::string_view> clicolor,
                    std::optional<std::string_view> clicolor_force);

// True when colour may be written to standard output, from the environment
// and whether standard output is a terminal. Reads afresh on every call.
bool stdout_color_enabled();

// The same decision for standard error.
bool stderr_color_enabled();

}  // namespace kyt::cli
