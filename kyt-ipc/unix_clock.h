#pragma once
// The wall clock as the broker reports it.
#include <cstdint>

namespace kyt::daemon {

// The current Unix time in milliseconds, 0 when the clock reads before the
// epoch.
std::uint64_t unix_now_ms();

// The current Unix time in whole seconds, 0 when the clock reads before the
// epoch.
std::uint64_t unix_now_secs();

}  // namespace kyt::daemon
