/*
 * Turns failures of git runs, the store layer and system calls into one ContextError, picking a
 * code and carrying the text along. The TimedOut code set from a git failure is what
 * with_time_limit_hint later looks for.
 */
#include "kyt-context/context_error.h"

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-platform/platform_error.h"

namespace kyt::context {

// os_error stays 0 even for Io, so a caller holding an errno uses from_errno.
ContextError ContextError::make(ContextErrc code, std::string text) { return ContextError{code, 0, std::move(text)}; }

ContextError ContextError::from_git(const store::GitError& e) {
  switch (e.kind) {
    case store::GitError::Kind::Io:
      return ContextError{ContextErrc::Io, e.os_error, e.text};
    case store::GitError::Kind::TimedOut:
      return ContextError{ContextErrc::TimedOut, 0, e.text};
    case store::GitError::Kind::Other:
      break;
  }
  return ContextError{ContextErrc::Other, 0, e.text};
}

ContextError ContextError::from_store(const store::StoreError& e) {
  // A non-zero errno decides the code: 13 gives Io with 13 kept, 0 gives Other.
  const bool os = e.os_error != 0;
  return ContextError{os ? ContextErrc::Io : ContextErrc::Other, e.os_error, e.message()};
}

ContextError ContextError::from_errno(int err, const std::string& what) {
  return ContextError{ContextErrc::Io, err, what + ": " + platform::os_error_text(err)};
}

ContextError with_time_limit_hint(ContextError error, const std::filesystem::path& worktree) {
  if (error.code != ContextErrc::TimedOut) return error;
  // The code stays TimedOut, so a second call would append the hint again.
  error.text += fmt::format(
      " (the work tree {} is too large for git to go through within {}: move large files, or folders of many "
      "files, out of it; what stays is committed and synchronised again at the next step)",
      proto::terminal_safe_line(worktree.string()), store::git_duration_text(store::git_time_limit()));
  return error;
}

}  // namespace kyt::context
