#pragma once
// The one error type of the Linux layer: a kind, the operating-system error
// number when there is one, and a detail text.
#include <expected>
#include <string>

namespace kyt::platform {

enum class PlatformErrc {
  Io,                // any other operating-system failure
  NotFound,          // ENOENT
  AlreadyExists,     // EEXIST
  PermissionDenied,  // EACCES / EPERM
  Unsafe,            // a folder or file failed an ownership / mode / symlink check
  Unresolved,        // a required environment setting is missing
  InvalidInput,      // an argument the operation cannot use
  TimedOut,          // a deadline passed
};

struct PlatformError {
  PlatformErrc code = PlatformErrc::Io;
  int os_error = 0;    // errno of the failed call, 0 when none
  std::string detail;  // what failed, for errors that are not a bare OS error

  // An error from errno `err`; the kind follows from the number.
  static PlatformError from_errno(int err, std::string detail = {});
  // An error from the current errno.
  static PlatformError last_os_error(std::string detail = {});
  static PlatformError make(PlatformErrc code, std::string detail);

  // The display text. A bare OS error reads like "No such file or directory
  // (os error 2)"; with a detail it is "<detail>: <that>"; without an OS error
  // it is the detail alone.
  std::string message() const;
};

template <typename T>
using PlatformResult = std::expected<T, PlatformError>;

// The text of errno `err` as "<description> (os error <err>)".
std::string os_error_text(int err);

}  // namespace kyt::platform
