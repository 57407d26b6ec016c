/*
 * Builds the store module's error values from an errno, a platform failure or a ready text. The
 * factories fix the code and the display text at once, so message() only hands back the stored
 * detail.
 */
#include "kyt-store/store_error.h"

#include <cerrno>

namespace kyt::store {

StoreError StoreError::from_errno(int err, const std::string& context) {
  StoreError e;
  e.code = (err == ENOENT || err == ENOTDIR) ? StoreErrc::NotFound : StoreErrc::Io;
  e.os_error = err;
  e.detail = context.empty() ? platform::os_error_text(err)
                             : context + ": " + platform::os_error_text(err);
  return e;
}

StoreError StoreError::from_platform(const platform::PlatformError& p) {
  StoreError e;
  e.code = p.code == platform::PlatformErrc::NotFound ? StoreErrc::NotFound : StoreErrc::Io;
  e.os_error = p.os_error;
  e.detail = p.message();
  return e;
}

StoreError StoreError::make(StoreErrc code, std::string detail) {
  StoreError e;
  e.code = code;
  e.detail = std::move(detail);
  return e;
}

bool StoreError::is_not_found() const {
  // The errno is tested as well as the code, so an error made as Io that carries ENOENT still
  // counts.
  return code == StoreErrc::NotFound || os_error == ENOENT || os_error == ENOTDIR;
}

std::string StoreError::message() const { return detail; }

}  // namespace kyt::store
