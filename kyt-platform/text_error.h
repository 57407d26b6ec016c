#pragma once
// A module's plain failure: a text that callers print as it stands. Each
// module names its own (`using DaemonError = platform::TextError<struct
// DaemonErrorTag>;`) so failures of different modules stay different types.
#include <iosfwd>
#include <string>
#include <utility>

namespace kyt::platform {

// Writes `text` to `os` (kept out of line so this header needs no <ostream>).
std::ostream& write_error_text(std::ostream& os, const std::string& text);

template <class Module>
struct TextError {
  std::string text;

  TextError() = default;
  TextError(std::string t) : text(std::move(t)) {}  // NOLINT: a failure's text converts implicitly
  TextError(const char* t) : text(t) {}             // NOLINT
  const std::string& message() const { return text; }
  bool operator==(const TextError&) const = default;
  // Writes the message, so a failure prints as its text did.
  friend std::ostream& operator<<(std::ostream& os, const TextError& e) { return write_error_text(os, e.text); }
};

}  // namespace kyt::platform
