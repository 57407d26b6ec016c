#pragma once
// The failures of this module. NetError is the failure of a lower step (TLS
// set-up, family gate, discovery, a dial): its message is the text callers
// print. EndpointError is the failure of binding an endpoint or connecting
// it to a peer, shown with its prefix.
#include <iosfwd>
#include <string>
#include <utility>

namespace kyt::net {

struct NetError {
  std::string text;

  NetError() = default;
  NetError(std::string t) : text(std::move(t)) {}  // NOLINT: a failure's text converts implicitly
  NetError(const char* t) : text(t) {}             // NOLINT
  const std::string& message() const { return text; }
  bool operator==(const NetError&) const = default;
};
// Writes the message, so a failure prints as its text did.
std::ostream& operator<<(std::ostream& os, const NetError& e);

struct EndpointError {
  enum class Kind { Bind, Connect };
  Kind kind = Kind::Bind;
  std::string text;

  static EndpointError bind(std::string text) { return {Kind::Bind, std::move(text)}; }
  static EndpointError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  // "endpoint bind failed: <text>" or "connect failed: <text>".
  std::string display() const;
  bool operator==(const EndpointError&) const = default;
};

}  // namespace kyt::net
