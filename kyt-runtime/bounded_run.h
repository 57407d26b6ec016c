#pragma once
// Bounded runs: start a filled command template as a child process, feed it
// an optional text, capture its output and wait no longer than a bound. On
// time-out the child's whole process group is killed.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-platform/child_process.h"
#include "kyt-runtime/command_template.h"

namespace kyt::runtime {

// What a run captured. Each stream keeps at most kMaxCapturedBytes; the rest
// is read and dropped so the child never blocks on a full pipe.
struct BoundedOutput {
  std::string out;
  std::string err;
  std::optional<int> exit_code;  // present when the program ended by itself
};

inline constexpr std::size_t kMaxCapturedBytes = 16 * 1024 * 1024;

// Fills and splits `tmpl`, resolves the program against `base` when given,
// and runs it with stdout and stderr captured and `input` (when given) on its
// standard input. UnknownKey, EmptyCommand, Spawn or Timeout on failure; an
// exit code other than 0 is not a failure here.
std::expected<BoundedOutput, LaunchError> run_template_in(std::string_view tmpl, const SubstitutionMap& keys,
                                                          std::chrono::nanoseconds bound,
                                                          const std::optional<std::string>& input,
                                                          const std::optional<std::filesystem::path>& base);

// run_template_in without a base folder.
std::expected<BoundedOutput, LaunchError> run_template(std::string_view tmpl, const SubstitutionMap& keys,
                                                       std::chrono::nanoseconds bound,
                                                       const std::optional<std::string>& input = std::nullopt);

// Waits for a started child (stdout and stderr piped), writing `input` to its
// standard input first when given, and collects its output. Returns the
// output and exit code once it has ended; after `bound` its process group is
// killed and the result is Timeout with `command`. A failed status query is
// Spawn. Output still held open by a left-behind grandchild is read no longer
// than the bound.
std::expected<BoundedOutput, LaunchError> wait_bounded(platform::ChildProcess& child, std::chrono::nanoseconds bound,
                                                       const std::string& command,
                                                       const std::optional<std::string>& input = std::nullopt);

}  // namespace kyt::runtime
