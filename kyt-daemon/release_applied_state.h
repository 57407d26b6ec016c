#pragma once
// The record of what the self-update applied, in the releases folder
// (`<data home>/releases`), and the staged release's signed digest:
// - "applied-state.json": the `AppliedRecord`, compact JSON, internally
//   tagged by "phase" ("applied-pending", "applied", "rolled-back");
// - "applied.json": {"version": N}, the release last promoted;
// - "last-outcome.json": {"outcome": text}, the last update event;
// - "release.json": the staged signed release, whose metadata names the
//   artifact digest the brain supervisor compares with a new brain's hash.
// - "home-build.json": {"version": N, "sha256": hex}, the build this data
//   home ran when it applied release N (several data homes may run one
//   install folder's `kyt`, so the build installed then may be another's).
// Readers give nullopt for a missing, unreadable or undecodable file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kyt-json/json_union.h"
#include "kyt-platform/platform_error.h"
#include "kyt-proto/release_metadata.h"

namespace kyt::daemon {

using proto::kPlatformTriple;

// An update was swapped in and has not yet been judged.
struct AppliedPending {
  std::uint64_t version = 0;
  std::string rollback_binary;  // where the previous executable was moved
  std::uint64_t candidate_started_ms = 0;
  std::optional<std::uint64_t> prior_version;  // written as null when none
  bool operator==(const AppliedPending&) const = default;
};

// The update was promoted.
struct AppliedDone {
  std::uint64_t version = 0;
  // The SHA-256 of the promoted build, which tells whether the installed
  // file still holds it; absent in records written before it was kept.
  std::optional<std::string> artifact_sha256;
  // The previous build the swap kept beside the installed one: the way back
  // while the promoted build misbehaves later (a brain that keeps crashing
  // after it was ready). Absent in older records and when none was kept.
  std::optional<std::string> rollback_binary;
  bool operator==(const AppliedDone&) const = default;
};

// The candidate failed and the previous executable runs again.
struct AppliedRolledBack {
  std::uint64_t quarantine_version = 0;
  std::uint64_t running_version = 0;
  std::string rollback_binary;
  bool operator==(const AppliedRolledBack&) const = default;
};

struct AppliedRecord : std::variant<AppliedPending, AppliedDone, AppliedRolledBack> {
  using variant::variant;
};

inline auto json_schema(json::For<AppliedPending>) {
  return json::record("AppliedRecord::AppliedPending", json::req("version", &AppliedPending::version),
                      json::req("rollback_binary", &AppliedPending::rollback_binary),
                      json::req("candidate_started_ms", &AppliedPending::candidate_started_ms),
                      json::def("prior_version", &AppliedPending::prior_version));
}
inline auto json_schema(json::For<AppliedDone>) {
  return json::record("AppliedRecord::Applied", json::req("version", &AppliedDone::version),
                      json::def("artifact_sha256", &AppliedDone::artifact_sha256, json::skip_none),
                      json::def("rollback_binary", &AppliedDone::rollback_binary, json::skip_none));
}
inline auto json_schema(json::For<AppliedRolledBack>) {
  return json::record("AppliedRecord::RolledBack",
                      json::req("quarantine_version", &AppliedRolledBack::quarantine_version),
                      json::req("running_version", &AppliedRolledBack::running_version),
                      json::req("rollback_binary", &AppliedRolledBack::rollback_binary));
}
inline auto json_schema(json::For<AppliedRecord>) {
  return json::tagged<AppliedRecord>("AppliedRecord", "phase", {"applied-pending", "applied", "rolled-back"});
}

// `<home>/releases`.
std::filesystem::path releases_dir_in(const std::filesystem::path& home);

// The record in `<releases>/applied-state.json`, or nullopt.
std::optional<AppliedRecord> read_applied_state(const std::filesystem::path& releases);

// The kept previous build a record names as its way back (a pending,
// promoted or rolled-back record's `rollback_binary`), or nullopt.
std::optional<std::string> way_back_of(const std::optional<AppliedRecord>& record);
// Whether `applied-state.json` holds a rollback that quarantined `version`,
// or a pending swap to it that a rollback undid (see
// `installed_applied_state`): that release failed on this node and is
// neither applied nor offered again.
bool is_quarantined(const std::filesystem::path& releases, std::uint64_t version);
// Replaces `applied-state.json` (folder created when missing); the I/O error.
// `durable`: flushed to disk, folder included, before it returns.
platform::PlatformResult<void> write_applied_state(const std::filesystem::path& releases, const AppliedRecord& record,
                                                   bool durable = false);
// The version in `applied.json` when it is a non-negative integer, else nullopt.
std::optional<std::uint64_t> read_applied_version(const std::filesystem::path& releases);
// Replaces `applied.json` with {"version":N}; the I/O error.
platform::PlatformResult<void> write_applied_version(const std::filesystem::path& releases, std::uint64_t version);
// The outcome text of `last-outcome.json`, or nullopt.
std::optional<std::string> read_last_outcome(const std::filesystem::path& releases);
// Replaces `last-outcome.json` with {"outcome":text}; the I/O error.
platform::PlatformResult<void> write_last_outcome(const std::filesystem::path& releases, std::string_view outcome);

// The last update event when it is a rollback: {"outcome":"rolled-back:<v>",
// "at_ms":<Unix ms>,"reason":<why>} (older files carry the outcome alone).
struct LastRollback {
  std::uint64_t version = 0;
  std::optional<std::uint64_t> at_ms;
  std::optional<std::string> reason;
};
std::optional<LastRollback> read_last_rollback(const std::filesystem::path& releases);
platform::PlatformResult<void> write_last_rollback(const std::filesystem::path& releases, std::uint64_t version,
                                                   std::uint64_t at_ms, std::string_view reason);

// The build this data home ran when it applied `version`.
struct HomeBuild {
  std::uint64_t version = 0;
  std::string sha256;  // lower-case hexadecimal
};
std::optional<HomeBuild> read_home_build(const std::filesystem::path& releases);
// Replaces `home-build.json`; nullopt removes it. The I/O error.
platform::PlatformResult<void> write_home_build(const std::filesystem::path& releases,
                                                const std::optional<HomeBuild>& build);

// The artifact SHA-256 that the staged `release.json` signs for this
// platform, lower-cased, when its metadata's version equals `version`: an
// update set's `artifacts[<triple>].artifact_sha256`, a single release's own
// `artifact_sha256`. nullopt when nothing is staged, the version differs or
// no digest is listed.
std::optional<std::string> staged_artifact_sha256(const std::filesystem::path& releases, std::uint64_t version);

}  // namespace kyt::daemon
