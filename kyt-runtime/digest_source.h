#pragma once
// The raw records of an agent's conversation digest: the adapter's [digest]
// extractor run over one session's source, with a bounded wait.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-runtime/command_template.h"
#include "kyt-runtime/manifest.h"

namespace kyt::runtime {

// Why the digest source gave no lines.
struct DigestSourceError {
  enum class Kind { NoSource, Fill, ReadSource, Extractor, ExtractorExit };
  Kind kind = Kind::NoSource;
  std::string detail;             // Fill, ReadSource, Extractor: the cause's text; ExtractorExit: trimmed stderr
  std::optional<int> exit_code;   // ExtractorExit

  // "[digest] has no resolvable source (no `source` and no [history]
  // locate_template)", "[digest] source/extractor fill failed: …", "reading
  // the digest source failed: …", "digest extractor failed: …" or "digest
  // extractor exited with code 2: …" ("was ended by a signal" when the
  // process gave no code).
  std::string to_string() const;
  bool operator==(const DigestSourceError&) const = default;
};

// Ids that come from info.json, sessions.log or a request end up inside a
// path: one holding "/" or "..", say, would read any file on the machine.
// The complaint about the first of {session_id}, {parent_session_id} and {id}
// in `tmpl` whose value is not usable as a file name, else none.
std::optional<std::string> unusable_path_key(std::string_view tmpl, const SubstitutionMap& keys);

// The lines of an extractor's or fetcher's output: split at line feeds,
// trailing white space removed from each, empty lines dropped.
std::vector<std::string> history_lines(std::string_view output);

// Runs the [digest] extractor for one session. Strategy fetcher runs the
// extractor with `keys` and no input; locate_normalize fills the section's
// source template (else the history section's locate_template), reads that
// file and runs the extractor with it on standard input and the key
// "source" set to the path. Programs are resolved against `base` when given.
// Returns the extractor's output lines, or why there are none.
std::expected<std::vector<std::string>, DigestSourceError> fill_digest_command(
    const DigestSection& digest, const std::optional<History>& history, const SubstitutionMap& keys,
    std::chrono::nanoseconds bound, const std::optional<std::filesystem::path>& base);

// The one-line summary a digest log entry keeps of `text`: its words (split
// at Unicode white space) joined by single blanks, cut to 200 characters and
// followed by "…" when longer.
std::string digest_log_summary(std::string_view text);

// Appends a {context_kind, body, ts} record to the digest log of the agent
// `id` (its perch), with the summary of `text` as the body. Kinds in use:
// "ulk_message", "psyche_download", "echo_mirror". A failure to write is
// dropped: the log is a record of what happened, never a reason to fail.
void append_digest_log_entry(std::string_view id, std::string_view kind, std::string_view text);

}  // namespace kyt::runtime
