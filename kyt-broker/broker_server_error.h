#pragma once
// The plain failure of this module (parking a drive frame, starting or
// feeding a translation binary): its message is the text callers print.
#include <iosfwd>
#include <string>
#include <utility>

namespace kyt::daemon {

struct BrokerServerError {
  std::string text;

  BrokerServerError() = default;
  BrokerServerError(std::string t) : text(std::move(t)) {}  // NOLINT: a failure's text converts implicitly
  BrokerServerError(const char* t) : text(t) {}             // NOLINT
  const std::string& message() const { return text; }
  bool operator==(const BrokerServerError&) const = default;
};
// Writes the message, so a failure prints as its text did.
std::ostream& operator<<(std::ostream& os, const BrokerServerError& e);

}  // namespace kyt::daemon
