/*
 * Lets a daemon failure be streamed as its message text.
 */
#include "kyt-daemon/daemon_error.h"

#include <ostream>

namespace kyt::daemon {

// Adds no prefix or newline.
std::ostream& operator<<(std::ostream& os, const DaemonError& e) { return os << e.text; }

}  // namespace kyt::daemon
