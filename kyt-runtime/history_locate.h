#pragma once
// An agent's recent history as the adapter's [history] section finds it: a
// fetcher's output, a located file run through a normaliser, or the perch's
// own history.log.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-runtime/bounded_run.h"
#include "kyt-runtime/command_template.h"
#include "kyt-runtime/manifest.h"

namespace kyt::runtime {

struct HistoryError {
  enum class Kind { MissingKey, UnusableKey, Launch, Exited, Io };
  Kind kind = Kind::Io;
  std::string text;              // MissingKey: the key; UnusableKey, Exited, Io: the complaint, stderr or error text
  std::optional<LaunchError> launch;  // Launch
  std::optional<int> exit_code;       // Exited

  // "[history] declares no fetcher", "value of {id} is not usable in a path:
  // …", the launch error's text, "history command exited with code 1: …" or
  // "reading the history failed: …".
  std::string to_string() const;
};

// The standard output of a finished run, or Exited with its standard error
// and exit code when it did not exit with code 0.
std::expected<std::string, HistoryError> classify_run(const BoundedOutput& run);

// The history of agent `id` (its perch nested under `parent` when given) by
// the section's strategy, each run bounded by `bound`. A missing native
// history.log is an empty history.
std::expected<std::vector<std::string>, HistoryError> locate_history(const History& history,
                                                                    const SubstitutionMap& keys, std::string_view id,
                                                                    std::optional<std::string_view> parent,
                                                                    std::chrono::nanoseconds bound);

}  // namespace kyt::runtime
