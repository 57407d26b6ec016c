#pragma once
// The one error type of the context store: bad names, taken branches, peer
// data that cannot be used, file-system failures and failed git runs.
#include <expected>
#include <filesystem>
#include <string>

#include "kyt-context/git_runner.h"
#include "kyt-store/store_error.h"

namespace kyt::context {

enum class ContextErrc {
  InvalidInput,   // a name or argument that cannot be used
  AlreadyExists,  // a target that must be free is taken
  InvalidData,    // a peer's tree or bundle that cannot be taken in
  Io,             // an operating-system failure (os_error holds errno)
  TimedOut,       // git ran past its time limit
  Other,          // git refused (a non-zero exit) or another failure
};

struct ContextError {
  ContextErrc code = ContextErrc::Other;
  int os_error = 0;  // errno for Io, else 0
  std::string text;

  static ContextError make(ContextErrc code, std::string text);
  // A failed git run, its text unchanged.
  static ContextError from_git(const store::GitError& e);
  // A failure of the store layer (file writes, folder creation).
  static ContextError from_store(const store::StoreError& e);
  // An error from errno `err` about `what`, e.g. "read /x: No such file ...".
  static ContextError from_errno(int err, const std::string& what);

  // The display text.
  std::string message() const { return text; }
  bool operator==(const ContextError&) const = default;
};

// `error` with what to do added when it is a git run cut off at its time
// limit in the work tree `worktree`: such a tree is too large for git to go
// through within the bound, and every later step would fail the same way.
ContextError with_time_limit_hint(ContextError error, const std::filesystem::path& worktree);

template <typename T>
using ContextResult = std::expected<T, ContextError>;

}  // namespace kyt::context
