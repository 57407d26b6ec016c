/*
 * Derives both Unix times from one system clock reading, so seconds and milliseconds share the
 * same floor of 0.
 */
#include "kyt-ipc/unix_clock.h"

#include <chrono>

namespace kyt::daemon {

std::uint64_t unix_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge number in the unsigned cast.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t unix_now_secs() { return unix_now_ms() / 1000; }

}  // namespace kyt::daemon
