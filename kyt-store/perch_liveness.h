#pragma once
// Reading single keys of a perch's info.json as plain JSON (so they still
// answer for a file the full record decoder rejects) and the liveness tests
// built on them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kyt::store {

// The recorded pid when `pid` is a non-negative JSON integer (its low 32
// bits); nullopt for a text pid, no pid or an unreadable file.
std::optional<std::uint32_t> read_perch_pid(const std::filesystem::path& perch);

// The `status` text; nullopt when there is none or the file is unreadable.
std::optional<std::string> read_info_status(const std::filesystem::path& perch);

// Whether the agent behind a perch is live: no info.json, or a file that
// is not JSON → not live; a text status → live exactly for "online";
// else a non-negative integer pid → live when that process is alive (and,
// when `started` holds Unix seconds, started no later than that); else live
// for a text pid (it cannot be checked), and not live for a record with no
// pid at all (damaged: nothing in it says what runs).
bool perch_is_live(const std::filesystem::path& perch);

// Whether the perch is held by a listener of its own: a record of a
// `kyt ready` registration (state "ready_agent") whose process runs, an
// integer pid alive (and, when `started` holds Unix seconds, started no
// later than that). A text pid cannot be checked and counts as not known
// to run.
bool perch_held_by_listener(const std::filesystem::path& perch);

// True when the perch of `id` holds its ".idle" turn-state sentinel (an
// entry of any kind with that name): the harness reported the end of its
// turn. False for an id the endpoint-id rule refuses.
bool perch_is_idle(std::string_view id);

// True when the status is "unbound".
bool is_unbound(const std::filesystem::path& perch);

// Whether a registered agent is still there: its perch (`name` placed under
// `root` by the nesting rule) settles it by a status text ("online" or
// "unbound" live, any other text dead); without one, `pid` must be alive
// (0 never is) and, when `recorded_at` is given, must have started by then.
bool agent_is_alive(std::string_view name, std::uint32_t pid, const std::filesystem::path& root,
                    std::optional<std::uint64_t> recorded_at = std::nullopt);

}  // namespace kyt::store
