#pragma once
// The plain failure of this module (delivering to an agent or a shell,
// binding a listener, reading or writing an agent frame, posting a
// notification, hosting a harness, registering an agent, moving an
// endpoint's rest state): its message is the text callers print.
#include <iosfwd>
#include <string>
#include <utility>

namespace kyt::daemon {

struct DeliveryError {
  std::string text;

  DeliveryError() = default;
  DeliveryError(std::string t) : text(std::move(t)) {}  // NOLINT: a failure's text converts implicitly
  DeliveryError(const char* t) : text(t) {}             // NOLINT
  const std::string& message() const { return text; }
  bool operator==(const DeliveryError&) const = default;
};
// Writes the message, so a failure prints as its text did.
std::ostream& operator<<(std::ostream& os, const DeliveryError& e);

}  // namespace kyt::daemon
