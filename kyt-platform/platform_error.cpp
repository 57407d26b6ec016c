/*
 * Builds platform errors from an errno or a given kind, and renders them as text. kind_of picks
 * the kind for from_errno, while make stores 0 as the error number, which message takes to mean
 * that the detail stands alone.
 */
#include "kyt-platform/platform_error.h"

#include <cerrno>
#include <system_error>

namespace kyt::platform {

namespace {

PlatformErrc kind_of(int err) {
  switch (err) {
    case ENOENT: return PlatformErrc::NotFound;
    case EEXIST: return PlatformErrc::AlreadyExists;
    case EACCES:
    case EPERM: return PlatformErrc::PermissionDenied;
    case ETIMEDOUT: return PlatformErrc::TimedOut;
    // Numbers such as ELOOP and ENOTDIR end up here as Io, so a caller wanting Unsafe must set
    // that kind itself.
    default: return PlatformErrc::Io;
  }
}

}  // namespace

PlatformError PlatformError::from_errno(int err, std::string detail) {
  return PlatformError{kind_of(err), err, std::move(detail)};
}

PlatformError PlatformError::last_os_error(std::string detail) {
  // errno is read only after the caller has built `detail`, so building it must not change errno.
  return from_errno(errno, std::move(detail));
}

PlatformError PlatformError::make(PlatformErrc code, std::string detail) {
  return PlatformError{code, 0, std::move(detail)};
}

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string PlatformError::message() const {
  if (os_error == 0) return detail;
  if (detail.empty()) return os_error_text(os_error);
  return detail + ": " + os_error_text(os_error);
}

}  // namespace kyt::platform
