/*
 * Gets the raw lines of a session's digest by running the configured extractor, and shortens texts
 * for the digest log. fill_digest_command picks the source, checks and fills its template, reads
 * the file, runs the extractor and passes its output through history_lines; the first step that
 * fails ends it with a DigestSourceError naming that step. The log half is separate:
 * append_digest_log_entry stores what digest_log_summary makes of a text.
 */
#include "kyt-runtime/digest_source.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "kyt-codec/debug_escape.h"
#include "kyt-codec/utf8.h"
#include "kyt-platform/child_process.h"
#include "kyt-platform/record_file.h"
#include "kyt-proto/ipc_deadline_anchor.h"
#include "kyt-runtime/bounded_run.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/log_appenders.h"
#include "kyt-store/time_texts.h"

namespace kyt::runtime {

std::string DigestSourceError::to_string() const {
  switch (kind) {
    case Kind::NoSource:
      return "[digest] has no resolvable source (no `source` and no [history] locate_template)";
    case Kind::Fill:
      return fmt::format("[digest] source/extractor fill failed: {}", detail);
    case Kind::ReadSource:
      return fmt::format("reading the digest source failed: {}", detail);
    case Kind::Extractor:
      return fmt::format("digest extractor failed: {}", detail);
    case Kind::ExtractorExit:
      return fmt::format("digest extractor {}: {}", platform::exit_words(exit_code), detail);
  }
  return {};
}

// Works on views into `output` and copies just the lines it keeps. Leading white space survives,
// and a last line without a line feed counts too: "a \n\n b" gives "a" and " b".
std::vector<std::string> history_lines(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    const std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    const std::string_view kept = proto::trim_white_space_end(line);
    if (!kept.empty()) lines.emplace_back(kept);
  }
  return lines;
}

namespace {

std::expected<std::string, RuntimeError> read_whole_file(const std::string& path) {
  auto text = platform::read_record(path, platform::RecordLinks::Follow, std::string::npos);
  if (!text) {
    const platform::PlatformError& e = text.error();
    // An error number without detail is put in the system's words; otherwise the detail completes
    // a sentence starting "it is".
    if (e.os_error != 0 && e.detail.empty()) {
      return std::unexpected(std::error_code(e.os_error, std::generic_category()).message());
    }
    return std::unexpected("it is " + e.detail);
  }
  return std::move(*text);
}

}  // namespace

std::optional<std::string> unusable_path_key(std::string_view tmpl, const SubstitutionMap& keys) {
  for (const std::string& key : template_keys(tmpl)) {
    // Other keys are not checked here. One of these three without a value is passed over, since
    // substitute_keys reports it as missing.
    if (key != "session_id" && key != "parent_session_id" && key != "id") continue;
    auto value = keys.find(key);
    if (value != keys.end() && !proto::usable_in_file_name(value->second)) {
      return fmt::format("value of {{{}}} is not usable in a path: {}", key, proto::debug_str(value->second));
    }
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, DigestSourceError> fill_digest_command(
    const DigestSection& digest, const std::optional<History>& history, const SubstitutionMap& keys,
    std::chrono::nanoseconds bound, const std::optional<std::filesystem::path>& base) {
  std::optional<std::string> input;
  // A copy, because "source" is added for the extractor alone; the source template is still filled
  // from the caller's `keys`.
  SubstitutionMap run_keys = keys;
  if (digest.strategy == DigestStrategy::locate_normalize) {
    std::optional<std::string> source = digest.source;
    if (!source && history) source = history->locate_template;
    if (!source) return std::unexpected(DigestSourceError{DigestSourceError::Kind::NoSource, {}, {}});
    // Has to come before the substitution: in the filled path a value can no longer be told from
    // the template's own text.
    if (auto bad = unusable_path_key(*source, keys)) {
      return std::unexpected(DigestSourceError{DigestSourceError::Kind::Fill, std::move(*bad), {}});
    }
    auto path = substitute_keys(*source, keys);
    if (!path) return std::unexpected(DigestSourceError{DigestSourceError::Kind::Fill, path.error().to_string(), {}});
    auto text = read_whole_file(*path);
    if (!text) return std::unexpected(DigestSourceError{DigestSourceError::Kind::ReadSource, text.error().message(), {}});
    input = std::move(*text);
    run_keys["source"] = *path;
  }
  auto run = run_template_in(digest.extractor, run_keys, bound, input, base);
  if (!run) return std::unexpected(DigestSourceError{DigestSourceError::Kind::Extractor, run.error().to_string(), {}});
  // exit_code is optional, and an empty one also compares unequal to 0, so a process ended by a
  // signal counts as failed.
  if (run->exit_code != 0) {
    return std::unexpected(DigestSourceError{DigestSourceError::Kind::ExtractorExit,
                                             std::string(proto::trim_white_space(run->err)), run->exit_code});
  }
  return history_lines(run->out);
}

std::string digest_log_summary(std::string_view text) {
  constexpr std::size_t kLimit = 200;
  // Needs a name of its own because `rest` and `unit` are views into it.
  const std::string valid = proto::utf8_lossy(text);
  std::string_view rest = valid;
  std::string out;
  std::size_t chars = 0;
  bool pending_blank = false;
  while (!rest.empty()) {
    const proto::Utf8Step step = proto::utf8_decode_step(rest);
    const std::string_view unit = rest.substr(0, step.len);
    rest.remove_prefix(step.len);
    if (proto::is_unicode_white_space(step.cp)) {
      // A blank is only noted here and written once another word follows, so white space at either
      // end leaves no trace.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      if (chars == kLimit) return out + "\u2026";
      out += ' ';
      ++chars;
      pending_blank = false;
    }
    // Reached only when more text follows, so exactly 200 characters get no ellipsis. With 199
    // letters, a blank and "b", the blank is the 200th character and "b" is replaced by the
    // ellipsis.
    if (chars == kLimit) return out + "\u2026";
    out += unit;
    ++chars;
  }
  return out;
}

void append_digest_log_entry(std::string_view id, std::string_view kind, std::string_view text) {
  (void)store::write_digest_log_record(store::perch_dir(id), kind, digest_log_summary(text), store::utc_now_text());
}

}  // namespace kyt::runtime
