#pragma once
// The echo commune: the harness summarises the live agent's recent history
// into the agent's commune drop file, which the next pulse carries into the
// context store.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-psyche/psyche_host.h"

namespace kyt::psyche {

// Whether a successful echo clears a recorded psyche_host_error. A turn
// whose own role failed keeps it, so the strike record it just made stands.
enum class EchoClearsError { Yes, No };

// Runs the manifest's echo_commune role with the history lines on standard
// input and writes its output as the commune drop. Success without running
// anything when there is no commune folder, no echo_commune role
// (ECHO_ROLE_ABSENT once per endpoint) or a relative folder and no cwd yet
// (ECHO_COMMUNE_SKIP once per endpoint). The failure text otherwise.
std::expected<void, std::string> run_echo_commune(const PsycheHost& host, std::optional<std::string_view> session_id,
                                                  EchoClearsError clears = EchoClearsError::Yes);

}  // namespace kyt::psyche
