#pragma once
// The plain failure of this module (staging or swapping a release, starting
// or polling the brain child, binding the network host): its message is the
// text callers print.
#include <iosfwd>
#include <string>
#include <utility>

namespace kyt::daemon {

struct DaemonError {
  std::string text;

  DaemonError() = default;
  DaemonError(std::string t) : text(std::move(t)) {}  // NOLINT: a failure's text converts implicitly
  DaemonError(const char* t) : text(t) {}             // NOLINT
  const std::string& message() const { return text; }
  bool operator==(const DaemonError&) const = default;
};
// Writes the message, so a failure prints as its text did.
std::ostream& operator<<(std::ostream& os, const DaemonError& e);

}  // namespace kyt::daemon
