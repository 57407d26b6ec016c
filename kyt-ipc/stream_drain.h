#pragma once
#include <string>

namespace kyt::daemon {

// What draining a stream took: its buffered bytes in arrival order, and
// whether the sending side has finished (or the stream failed).
struct StreamDrain {
  std::string bytes;
  bool finished = false;
};

}  // namespace kyt::daemon
