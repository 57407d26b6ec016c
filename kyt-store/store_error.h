#pragma once
// The one error type of the store module: file-system failures, SQLite
// failures, rows of the wrong shape and records that cannot be read.
#include <expected>
#include <string>

#include "kyt-platform/platform_error.h"

namespace kyt::store {

enum class StoreErrc {
  Io,           // an operating-system failure (os_error holds errno)
  NotFound,     // a file or record that must exist does not
  InvalidData,  // a record or counter that cannot be used
  Sqlite,       // a SQLite failure (sqlite_code holds the extended result code)
  Conversion,   // a row column of the wrong type or range
};

struct StoreError {
  StoreErrc code = StoreErrc::Io;
  int os_error = 0;     // errno for Io / NotFound, else 0
  int sqlite_code = 0;  // extended result code for Sqlite, else 0
  std::string detail;   // the message shown after the caller's prefix

  // An error from errno `err`, e.g. "create /x: Permission denied (os error 13)".
  static StoreError from_errno(int err, const std::string& context = {});
  // A failure of the platform layer, kept with its errno.
  static StoreError from_platform(const platform::PlatformError& e);
  static StoreError make(StoreErrc code, std::string detail);

  // True for the kinds that mean "not there" (ENOENT, ENOTDIR, NotFound).
  bool is_not_found() const;

  // The display text: the detail (for OS errors including the system text).
  std::string message() const;
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace kyt::store
