#pragma once
// Which machine wrote a commit of the context store. Every machine's
// commits carry the same git identity, so each commit this machine makes of
// a person's or an agent's texts ends in a "Kyt-Machine: <tag>" trailer,
// the tag a random name the store keeps in <seed>/kyt-machine (made on
// first use). A commit without the trailer (a merge, a conflict record, an
// older release's commit) is taken as another machine's.
#include <string>
#include <string_view>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"

namespace kyt::context {

inline constexpr std::string_view kMachineTrailer = "Kyt-Machine";

// This store's machine tag (32 hexadecimal digits), made when missing; two
// processes making it at once agree on the first one written. An error when
// the file cannot be read or made.
ContextResult<std::string> machine_tag(const ContextStore& store);

// `message` with the trailer naming `tag` after a blank line.
std::string with_machine_trailer(std::string_view message, std::string_view tag);

}  // namespace kyt::context
