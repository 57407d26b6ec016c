#pragma once
// The plain failure of this module (writing a manifest or record, copying an
// adapter tree, reading a pointer, queueing a shell message): its message is
// the text callers print. The richer failures keep their own kinds
// (AdapterError, LaunchError, ...).
#include <iosfwd>
#include <string>
#include <utility>

namespace kyt::runtime {

struct RuntimeError {
  std::string text;

  RuntimeError() = default;
  RuntimeError(std::string t) : text(std::move(t)) {}  // NOLINT: a failure's text converts implicitly
  RuntimeError(const char* t) : text(t) {}             // NOLINT
  const std::string& message() const { return text; }
  bool operator==(const RuntimeError&) const = default;
};
// Writes the message, so a failure prints as its text did.
std::ostream& operator<<(std::ostream& os, const RuntimeError& e);

}  // namespace kyt::runtime
