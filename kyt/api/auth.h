#pragma once
// Who may act on a perch through `kyt api`: the perch's own harness, proven
// by the capability token in <perch>/api.token or by the harness session id
// recorded in its info.json. A perch whose recorded owner process is gone is
// re-pinned to a new session id that no other perch claims (the dead-owner
// rescue). Worker perches also accept their parent's current session id.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-cli/api_args.h"

namespace kyt::cli {

enum class AuthDecision { Accepted, NoPerch, Refused };

// Each field: a non-empty flag value is kept; an empty one is absent and
// its environment variable is not consulted; a missing flag falls back to
// KYT_API_TOKEN / ULK_SESSION_ID when that is set, valid UTF-8 and not empty.
AuthFlags resolve_auth_flags(std::optional<std::string> token, std::optional<std::string> session_id);

// The check of a perch-bound command. An id that is not a valid endpoint id
// names no perch (NoPerch), so it never reaches a path. May re-pin the
// perch's session id and print the SESSION_REPIN line; of two re-pins of one
// perch at once, or a re-pin overlapping a bind, the second is refused.
AuthDecision authorize_perch(std::string_view id, const AuthFlags& flags);

// The check of worker-stop and worker-poll: the worker's registration
// session id or its parent's current one; the token is not consulted and
// nothing is written.
AuthDecision authorize_worker(std::string_view id, const AuthFlags& flags);

// Prints the refusal line of a perch authorization ("NO_ENDPOINT:…" or
// "AUTH_REFUSED:…") for `decision` (not Accepted) and returns 1.
int refuse_perch(std::string_view id, AuthDecision decision);
// The same for a worker authorization.
int refuse_worker(std::string_view id, AuthDecision decision);

}  // namespace kyt::cli
