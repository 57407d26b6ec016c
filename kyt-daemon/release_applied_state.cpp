/*
 * Keeps the self-update's state as small JSON files in the releases folder and reads them back.
 * Readers check the kind of each field they need and fold a missing file, bad JSON or a wrong kind
 * into nullopt, so callers cannot tell these apart. Writers build a whole document and pass it to
 * one helper that creates the folder and replaces the file atomically. Plain outcomes and
 * rollbacks share last-outcome.json, so whichever is written last replaces the other.
 */
#include "kyt-daemon/release_applied_state.h"

#include <cstdint>
#include <system_error>

#include "kyt-daemon/release_staging.h"
#include "kyt-json/json_codec.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/data_home.h"
#include "kyt-store/read_text_file.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;

// Succeeds for any valid JSON, not just objects, so callers still have to check the shape of what
// they get.
std::optional<json::Value> read_json_file(const fs::path& path) {
  auto text = store::read_text_file(path);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Creates the folder first, since the atomic write needs a place to put the file; a failure there
// is reported with the folder's path. `durable` stays false unless the caller asks, as
// write_applied_state can.
platform::PlatformResult<void> replace_in(const fs::path& releases, std::string_view name, std::string_view text,
                                          bool durable = false) {
  if (auto made = platform::create_private_dir_all(releases); !made) {
    return std::unexpected(platform::PlatformError::from_errno(made.error().os_error, releases.string()));
  }
  return platform::write_file_atomic(releases / name, text, durable);
}

// Changes A to Z only and ignores the locale, which is enough for hexadecimal digests and lets
// them be compared as plain strings.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::filesystem::path releases_dir_in(const std::filesystem::path& home) { return home / "releases"; }

std::optional<AppliedRecord> read_applied_state(const std::filesystem::path& releases) {
  auto text = store::read_text_file(releases / "applied-state.json");
  if (!text) return std::nullopt;
  auto record = json::from_str<AppliedRecord>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Goes through installed_applied_state rather than read_applied_state, so that a pending swap
// which a rollback undid counts too. No record, or one in another phase, gives false. With
// quarantine_version 9 and running_version 8, version 9 is quarantined and 8 is not.
bool is_quarantined(const std::filesystem::path& releases, std::uint64_t version) {
  const auto record = installed_applied_state(releases);
  const auto* back = record ? std::get_if<AppliedRolledBack>(&*record) : nullptr;
  return back != nullptr && back->quarantine_version == version;
}

platform::PlatformResult<void> write_applied_state(const std::filesystem::path& releases, const AppliedRecord& record,
                                                   bool durable) {
  return replace_in(releases, "applied-state.json", json::to_string(record), durable);
}

std::optional<std::uint64_t> read_applied_version(const std::filesystem::path& releases) {
  auto value = read_json_file(releases / "applied.json");
  if (!value) return std::nullopt;
  const json::Value* version = value->find("version");
  // The kind must be Unsigned, so a negative number or a string such as "3" is refused, not
  // converted.
  if (version == nullptr || version->kind() != json::Value::Kind::Unsigned) return std::nullopt;
  return version->as_u64();
}

platform::PlatformResult<void> write_applied_version(const std::filesystem::path& releases, std::uint64_t version) {
  json::Value object = json::Value::object();
  object.set("version", version);
  return replace_in(releases, "applied.json", json::to_string(object));
}

// Returns the text as it stands, including the "rolled-back:<v>" form that write_last_rollback
// stores in the same file.
std::optional<std::string> read_last_outcome(const std::filesystem::path& releases) {
  auto value = read_json_file(releases / "last-outcome.json");
  if (!value) return std::nullopt;
  const json::Value* outcome = value->find("outcome");
  if (outcome == nullptr || !outcome->is_string()) return std::nullopt;
  return outcome->as_string();
}

// Replaces the whole file, so the time and reason of an earlier rollback are gone afterwards.
platform::PlatformResult<void> write_last_outcome(const std::filesystem::path& releases, std::string_view outcome) {
  json::Value object = json::Value::object();
  object.set("outcome", outcome);
  return replace_in(releases, "last-outcome.json", json::to_string(object));
}

// Recognises a rollback by the outcome's prefix and parses the digits after it. A different
// outcome, or a stray character in the number, gives nullopt.
std::optional<LastRollback> read_last_rollback(const std::filesystem::path& releases) {
  auto value = read_json_file(releases / "last-outcome.json");
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* outcome = value->find("outcome");
  if (outcome == nullptr || !outcome->is_string()) return std::nullopt;
  constexpr std::string_view kPrefix = "rolled-back:";
  const std::string& text = outcome->as_string();
  // A bare prefix is refused here; the digit loop would otherwise run zero times and report
  // version 0.
  if (!text.starts_with(kPrefix) || text.size() == kPrefix.size()) return std::nullopt;
  LastRollback back;
  for (char c : text.substr(kPrefix.size())) {
    // The bound is tested before multiplying, so the sum cannot wrap: the largest value let
    // through, 1844674407370955160, becomes at most 18446744073709551609, which still fits in 64
    // bits.
    if (c < '0' || c > '9' || back.version > (UINT64_MAX - 9) / 10) return std::nullopt;
    // For "rolled-back:42" the version goes 0, 4, 42.
    back.version = back.version * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The time and the reason are optional: when one is missing or of the wrong kind it stays empty
  // and the version is still returned.
  if (const json::Value* at = value->find("at_ms"); at != nullptr && at->kind() == json::Value::Kind::Unsigned)
    back.at_ms = at->as_u64();
  if (const json::Value* why = value->find("reason"); why != nullptr && why->is_string()) back.reason = why->as_string();
  return back;
}

platform::PlatformResult<void> write_last_rollback(const std::filesystem::path& releases, std::uint64_t version,
                                                   std::uint64_t at_ms, std::string_view reason) {
  json::Value object = json::Value::object();
  // This prefix must stay the same as kPrefix in read_last_rollback, or rollbacks written here
  // would no longer be recognised.
  object.set("outcome", "rolled-back:" + std::to_string(version));
  object.set("at_ms", at_ms);
  object.set("reason", reason);
  return replace_in(releases, "last-outcome.json", json::to_string(object));
}

// Version and digest are both required; a file with only one of them counts as no record. The
// digest is lower-cased here because write_home_build stores it as given.
std::optional<HomeBuild> read_home_build(const std::filesystem::path& releases) {
  auto value = read_json_file(releases / "home-build.json");
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* version = value->find("version");
  const json::Value* digest = value->find("sha256");
  if (version == nullptr || version->kind() != json::Value::Kind::Unsigned || digest == nullptr ||
      !digest->is_string())
    return std::nullopt;
  return HomeBuild{version->as_u64(), ascii_lower(digest->as_string())};
}

platform::PlatformResult<void> write_home_build(const std::filesystem::path& releases,
                                                const std::optional<HomeBuild>& build) {
  if (!build) {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so clearing an absent record succeeds.
    std::filesystem::remove(releases / "home-build.json", ec);
    if (ec) return std::unexpected(platform::PlatformError::from_errno(ec.value(), (releases / "home-build.json").string()));
    return {};
  }
  json::Value object = json::Value::object();
  object.set("version", build->version);
  object.set("sha256", build->sha256);
  return replace_in(releases, "home-build.json", json::to_string(object));
}

// The envelope holds its metadata as a JSON text inside a string, so two parses are needed before
// the version and digest can be read.
std::optional<std::string> staged_artifact_sha256(const std::filesystem::path& releases, std::uint64_t version) {
  auto envelope = read_json_file(releases / "release.json");
  if (!envelope) return std::nullopt;
  const json::Value* metadata_text = envelope->find("metadata_json");
  if (metadata_text == nullptr || !metadata_text->is_string()) return std::nullopt;
  auto metadata = json::parse(metadata_text->as_string());
  if (!metadata || !metadata->is_object()) return std::nullopt;
  const json::Value* staged = metadata->find("version");
  // Without this match the caller could get the digest of a different staged release.
  if (staged == nullptr || staged->kind() != json::Value::Kind::Unsigned || staged->as_u64() != version) {
    return std::nullopt;
  }
  // Points into `metadata`, which must outlive it. It stays on the top level for a single release
  // and moves to this platform's entry for an update set.
  const json::Value* holder = &*metadata;
  if (const json::Value* artifacts = metadata->find("artifacts"); artifacts != nullptr && artifacts->is_object()) {
    holder = artifacts->find(kPlatformTriple);  // an update set: this platform's entry
    // A set without this platform gives nullopt and does not fall back to a digest at the top
    // level.
    if (holder == nullptr) return std::nullopt;
  }
  const json::Value* digest = holder->find("artifact_sha256");
  if (digest == nullptr || !digest->is_string()) return std::nullopt;
  return ascii_lower(digest->as_string());
}

// Pending and rolled-back records hold a plain string, so even an empty path comes back as a
// present value. A promoted record's field is itself optional and is passed on as it is.
std::optional<std::string> way_back_of(const std::optional<AppliedRecord>& record) {
  if (!record) return std::nullopt;
  if (const auto* pending = std::get_if<AppliedPending>(&*record)) return pending->rollback_binary;
  if (const auto* back = std::get_if<AppliedRolledBack>(&*record)) return back->rollback_binary;
  if (const auto* done = std::get_if<AppliedDone>(&*record)) return done->rollback_binary;
  return std::nullopt;
}

}  // namespace kyt::daemon
