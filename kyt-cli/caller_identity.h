#pragma once
// Who is calling: the endpoint id of the agent on whose behalf a command
// runs, found from the session id, KYT_AGENT_ID or the process ancestry.
#include <optional>
#include <string>

namespace kyt::cli {

// The caller's endpoint id: the perch whose session_id equals
// ULK_SESSION_ID (top-level perches and their nested children), else
// KYT_AGENT_ID as given, else the nearest ancestor process recorded as a
// top-level perch's pid or parent_pid. nullopt when none answers.
std::optional<std::string> resolve_self_id();

}  // namespace kyt::cli
