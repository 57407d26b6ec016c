#pragma once
// The failure of an endpoint operation: binding an endpoint or connecting it
// to a peer. Each carries the failure's own text.
#include <string>

namespace kyt::net {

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
