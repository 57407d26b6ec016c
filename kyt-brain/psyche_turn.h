#pragma once
// One pulse of a live agent's psyche: rest bookkeeping, the commune and
// signoff drops into the context store and, when the agent left its
// ".more-done" marker, one psyche_resume run (its notify events posted as
// notifications) followed by the echo commune.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-psyche/psyche_host.h"
#include "kyt-psyche/turn_strikes.h"

namespace kyt::brain {

// The psyche's own perch: <ulkery>/<id>/nested/<id>-psyche.
std::filesystem::path psyche_perch_dir(std::string_view endpoint_id);

// The role's time limit: the pulse period, at least 30 s.
std::chrono::milliseconds psyche_role_bound(std::uint64_t pulse_period_ms);

// Writes psyche-context.txt in `folder` (made when missing) and returns its
// path; a failure prints PSYCHE_CONTEXT_WRITE_FAIL and the path is returned
// all the same.
std::filesystem::path write_psyche_context_file(const std::filesystem::path& folder,
                                                const psyche::PsycheHost& host, std::string_view text);

// `base` with session_id set to the psyche's id, parent_session_id (when
// non-empty) and psyche_context_file.
runtime::SubstitutionMap psyche_role_substitutions(runtime::SubstitutionMap base, std::string_view parent_session_id,
                                                   std::string_view psyche_session_id,
                                                   const std::filesystem::path& context_file);

// One turn for the host and the live agent's session id. The error text is
// an ingest I/O failure; nothing after the ingest ran then.
std::expected<psyche::PsycheTurnOutcome, std::string> run_psyche_turn(const psyche::PsycheHost& host,
                                                                      std::string_view session_id);

}  // namespace kyt::brain
