#pragma once
// The failure of this module: a network-host call, a stream half's read or
// write, or binding the host. Callers use only the message, the text printed.
#include <string>

namespace kyt::daemon {

struct NetHostError {
  enum class Kind { NotFound, TimedOut, Other };
  Kind kind = Kind::Other;
  std::string message;
};

}  // namespace kyt::daemon
