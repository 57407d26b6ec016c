/*
 * Fetches an agent's recent history by the strategy its section names. Two strategies end in a
 * bounded command whose result goes through lines_of, which turns a failed launch or exit into a
 * HistoryError; the native one reads the perch's log without starting a process. All successful
 * reads are split by history_lines, so callers get the same kind of lines whichever way was taken.
 */
#include "kyt-runtime/history_locate.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-platform/child_process.h"
#include "kyt-platform/record_file.h"
#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/digest_source.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::runtime {

std::string HistoryError::to_string() const {
  switch (kind) {
    case Kind::MissingKey:
      return fmt::format("[history] declares no {}", text);
    case Kind::UnusableKey:
      return text;
    case Kind::Launch:
      return launch ? launch->to_string() : std::string();
    case Kind::Exited:
      return fmt::format("history command {}: {}", platform::exit_words(exit_code), text);
    case Kind::Io:
      return fmt::format("reading the history failed: {}", text);
  }
  return {};
}

// A run without an exit code is unequal to 0 as well and so becomes Exited. What a failed run
// wrote to standard output is dropped.
std::expected<std::string, HistoryError> classify_run(const BoundedOutput& run) {
  if (run.exit_code == 0) return run.out;
  return std::unexpected(HistoryError{HistoryError::Kind::Exited, std::string(proto::trim_white_space(run.err)),
                                      std::nullopt, run.exit_code});
}

namespace {

HistoryError missing(std::string key) { return {HistoryError::Kind::MissingKey, std::move(key), {}, {}}; }
HistoryError launch(LaunchError e) { return {HistoryError::Kind::Launch, {}, std::move(e), {}}; }
HistoryError io(std::string text) { return {HistoryError::Kind::Io, std::move(text), {}, {}}; }

// Keeps the two failures apart: Launch when there is no finished run to look at, Exited when there
// is one that did not end with code 0.
std::expected<std::vector<std::string>, HistoryError> lines_of(
    const std::expected<BoundedOutput, LaunchError>& run) {
  if (!run) return std::unexpected(launch(run.error()));
  auto out = classify_run(*run);
  if (!out) return std::unexpected(out.error());
  return history_lines(*out);
}

}  // namespace

std::expected<std::vector<std::string>, HistoryError> locate_history(const History& history,
                                                                    const SubstitutionMap& keys, std::string_view id,
                                                                    std::optional<std::string_view> parent,
                                                                    std::chrono::nanoseconds bound) {
  switch (history.strategy) {
    case HistoryStrategy::fetcher:
      if (!history.fetcher) return std::unexpected(missing("fetcher"));
      return lines_of(run_template(*history.fetcher, keys, bound));
    case HistoryStrategy::locate_normalize: {
      if (!history.locate_template) return std::unexpected(missing("locate_template"));
      // Both settings are checked before the file is touched, so a missing normalize_command is
      // reported even when the file does not exist either.
      if (!history.normalize_command) return std::unexpected(missing("normalize_command"));
      // Checks the values before they are joined into a path, where "../../etc" for
      // {parent_session_id} would lead out of the intended folder.
      if (auto bad = unusable_path_key(*history.locate_template, keys)) {
        return std::unexpected(HistoryError{HistoryError::Kind::UnusableKey, std::move(*bad), {}, {}});
      }
      auto path = substitute_keys(*history.locate_template, keys);
      if (!path) return std::unexpected(launch(path.error()));
      // The bytes are not checked for UTF-8, since making text of them is the normaliser's task.
      auto bytes = platform::read_record(*path, platform::RecordLinks::Follow, std::string::npos);
      if (!bytes) {
        const platform::PlatformError& e = bytes.error();
        if (e.os_error != 0 && e.detail.empty()) {
          return std::unexpected(io(std::error_code(e.os_error, std::generic_category()).message()));
        }
        return std::unexpected(io("it is " + e.detail));
      }
      // The file's content is the command's input. Its path is not added to `keys`, unlike the
      // "source" key in fill_digest_command.
      return lines_of(run_template(*history.normalize_command, keys, bound, std::move(*bytes)));
    }
    case HistoryStrategy::native: {
      // The log kyt appends to: its latest lines, never the whole of a large one.
      auto text = platform::read_record_tail(store::perch_dir(id, parent) / "history.log",
                                             platform::RecordLinks::Follow, platform::kLogTailBytes);
      if (!text) {
        const platform::PlatformError& e = text.error();
        // No log, or no folder where one is expected, means that nothing has been recorded yet.
        // Other errors are reported, so an unreadable log is not mistaken for an empty one.
        if (e.os_error == ENOENT || e.os_error == ENOTDIR) return std::vector<std::string>{};
        if (e.os_error != 0 && e.detail.empty()) {
          return std::unexpected(io(std::error_code(e.os_error, std::generic_category()).message()));
        }
        return std::unexpected(io("it is " + e.detail));
      }
      // No normaliser stands between this log and the caller, so invalid text has to be refused
      // here.
      if (!proto::utf8_valid(*text)) return std::unexpected(io("stream did not contain valid UTF-8"));
      return history_lines(*text);
    }
  }
  return std::vector<std::string>{};
}

}  // namespace kyt::runtime
