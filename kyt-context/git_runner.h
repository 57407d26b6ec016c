#pragma once
// Runs the external `git` program: an argument vector (never a shell), a
// fixed author and committer identity, no terminal prompts, optional bytes
// on standard input, captured output, and a time limit after which git (and
// anything it started) is killed. Variables that would point git at another
// repository, index or object store, or add configuration, are never passed
// on from the caller's environment.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::store {

// The time limit of every git run of the context store.
inline constexpr std::chrono::milliseconds kGitTimeLimit{30000};
// The time limit in force: KYT_GIT_TIME_LIMIT_MS (a positive decimal, for
// tests that need a git step cut short), else kGitTimeLimit.
std::chrono::milliseconds git_time_limit();
// How often a running git is checked for its exit.
inline constexpr std::chrono::milliseconds kGitPollInterval{10};
// The identity of every commit made through the runner.
inline constexpr std::string_view kGitIdentityName = "kyt-core";
inline constexpr std::string_view kGitIdentityEmail = "kyt-core@localhost";

struct GitOutput {
  std::string stdout_bytes;       // standard output, unchanged
  std::string stderr_text;        // standard error; empty when it was not UTF-8
  std::optional<std::int32_t> code;  // the exit code; none when killed by a signal

  bool operator==(const GitOutput&) const = default;
};

struct GitError {
  enum class Kind { Io, TimedOut, Other };
  Kind kind = Kind::Io;
  int os_error = 0;  // errno for Io, else 0
  std::string text;

  std::string message() const { return text; }
  bool operator==(const GitError&) const = default;
};

template <class T>
using GitResult = std::expected<T, GitError>;

// Which configuration files a git run reads besides the repository's own.
enum class GitUserConfig {
  // None: the context store's repositories behave the same for every user
  // (no signing, hooks or aliases from ~/.gitconfig or /etc/gitconfig).
  Ignore,
  // The user's global and system files: looking at the user's own checkouts.
  Read,
};

// Runs git with `args` in `cwd` (the caller's folder when none), `input` on
// standard input (the null device when none; an empty input is a pipe closed
// at once). Returns the output with its exit code, whatever the code; Io when
// git cannot be started; TimedOut ("git {first arg past any "-C <dir>"}
// timed out after 30s")
// when it runs past `limit`, in which case it is killed, and in a work tree
// of the store (GitUserConfig::Ignore) the lock files the killed git made
// there are removed (see remove_killed_git_locks).
GitResult<GitOutput> run_git(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd,
                             std::optional<std::string_view> input,
                             std::chrono::milliseconds limit = git_time_limit(),
                             GitUserConfig config = GitUserConfig::Ignore);

// After a git run in the work tree `worktree` was killed: removes the lock
// files git makes there while it writes (the index's and HEAD's in the
// tree's git folder, and the checked-out branch's in the common refs) that
// were last changed at `since` or later. The killed git held each of them
// from then on, so no other git could have made one meanwhile; left, each
// would refuse every later commit and merge of the tree. A lock older than
// the run is not the killed git's and stays. The paths removed.
std::vector<std::filesystem::path> remove_killed_git_locks(const std::filesystem::path& worktree,
                                                           std::filesystem::file_time_type since);

// How git ended, as platform::end_words says it: "exit code <N>", or "ended
// by a signal" when there is no exit code.
std::string git_exit_text(std::optional<std::int32_t> code);

// run_git with the limit in force; an exit code other than 0 (or none) is an
// Other error "git {args} failed (exit N): {stderr}".
GitResult<GitOutput> run_git_strict(const std::vector<std::string>& args,
                                    const std::optional<std::filesystem::path>& cwd,
                                    std::optional<std::string_view> input);

// The output's stdout as text (invalid UTF-8 replaced by U+FFFD), trimmed of
// white space at both ends.
std::string git_stdout_text(const GitOutput& output);

// A duration as git errors show it: whole seconds as "30s", else seconds
// with the fraction, as "0.25s".
std::string git_duration_text(std::chrono::milliseconds d);

}  // namespace kyt::store
