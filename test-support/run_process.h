#pragma once
// Running a program as a child process with captured output and a time limit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kyt::testing {

// Environment changes on top of a base environment: a value sets the
// variable, nullopt removes it.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

struct ProcessOptions {
  // The complete environment of the child ("NAME=value" entries).
  std::vector<std::string> env;
  // Written to the child's standard input, which is then closed; nullopt
  // gives /dev/null.
  std::optional<std::string> stdin_text;
  // The child is killed (its whole process group, SIGKILL) after this long.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Working folder of the child; empty keeps the caller's.
  std::filesystem::path cwd;
};

struct ProcessResult {
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
  int exit_code = -1;     // the exit code; -1 when the child did not exit normally
  int term_signal = 0;    // the signal that ended the child, 0 when it exited
  bool timed_out = false; // the time limit passed and the child was killed
  std::string spawn_error;  // why the program could not be started; empty when it ran

  // True when the child ran and exited with `code`.
  bool exited_with(int code) const { return spawn_error.empty() && term_signal == 0 && exit_code == code; }
  // A one-paragraph account for test failure messages.
  std::string describe() const;
};

// Runs argv[0] (a path; PATH is not searched) with `argv` in its own process
// group, its output captured. Returns when the child has ended and its output
// is read; output left behind by grandchildren after the child's exit is not
// waited for. A child that may start kyt (see starts_kyt) is refused, and
// the test failed, unless private_kyt_env holds for its environment.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

// Whether `argv` may run kyt: one of its words names a file called "kyt"
// (this build's or a copy), as argv[0] or as the program a shell, `unshare`,
// `setpriv`, `sudo` or `ip netns exec` starts.
bool starts_kyt(const std::vector<std::string>& argv);

// Why a kyt started with the complete environment `env` ("NAME=value"
// entries) in the working folder `cwd` (empty: this process's) could reach
// a real data home or runtime folder: KYT_HOME or XDG_RUNTIME_DIR unset or
// empty, XDG_RUNTIME_DIR not an absolute path, or either not inside the
// temporary folder ($TMPDIR, else /tmp) — without them kyt uses the user's
// data home and /tmp/kyt-<uid>. Empty when both lie inside it. KYT_HOME may
// be unset too when XDG_DATA_HOME, HOME and SUDO_USER are: kyt then finds no
// data home at all.
std::string kyt_env_risk(const std::vector<std::string>& env, const std::filesystem::path& cwd = {});

// For every helper that starts kyt (or a program that starts it): true
// when kyt_env_risk finds nothing; otherwise the current test fails with the
// reason and the helper must not start it.
bool private_kyt_env(const std::vector<std::string>& env, const std::filesystem::path& cwd = {});

// The clean base environment for the programs under test: PATH, LANG=C.UTF-8,
// TMPDIR (when the test process has one), KYT_NTP_SERVER=off and the
// sanitizer settings (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) the test
// process was given. No HOME, so a program that is not given a data home
// cannot reach a real one.
std::vector<std::string> clean_env();

// `base` with `overrides` applied (set or removed), as "NAME=value" entries.
std::vector<std::string> apply_env(std::vector<std::string> base, const EnvOverrides& overrides);

// Runs the kyt binary of this build with `args` in clean_env() changed by
// `env_overrides`.
ProcessResult run_kyt(const std::vector<std::string>& args, const EnvOverrides& env_overrides = {},
                      std::optional<std::string> stdin_text = std::nullopt,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Path of the kyt binary of this build.
std::filesystem::path kyt_binary();
// The source tree this build was made from (for test data files).
std::filesystem::path kyt_source_dir();

// The id of a process that has ended and been reaped (for liveness checks).
std::uint32_t dead_pid();

// The lines of `text` (a last line without a line feed included).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace kyt::testing
