#pragma once
// The failures of this module. NetError is the failure of a lower step (TLS
// set-up, family gate, discovery, a dial): its message is the text callers
// print. EndpointError is the failure of binding an endpoint or connecting
// it to a peer, shown with its prefix.
#include <string>
#include <utility>

#include "kyt-platform/text_error.h"

namespace kyt::net {

using NetError = platform::TextError<struct NetErrorTag>;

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
