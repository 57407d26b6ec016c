#pragma once
// Asking the person at the console for consent to a gated shell act or a
// gated shell spawn, and the outcome line of a failed shell operation. Only
// a person is asked: without a terminal, or for an agent session (which has
// a terminal of its own), the ask becomes a refusal or a consent
// notification carrying the `grant add` line that would allow it.
#include <string>
#include <string_view>

#include "kyt-shell/capability_gate.h"

namespace kyt::cli {

// The per-act prompt ("op '<op>' is gated" as `act`); 0 when the act may
// proceed (once, or always and the grant saved), 1 otherwise.
int prompt_consent(const shell::ConsentRequest& request, bool allow_always, std::string_view act);

// The spawn prompt with its `reason`; 0 when approved, 1 otherwise.
int prompt_spawn_consent(const shell::ConsentRequest& request, bool allow_always, std::string_view reason);

// This node's id without minting one; empty text when it has none.
std::string own_node_hex_or_empty();

}  // namespace kyt::cli
