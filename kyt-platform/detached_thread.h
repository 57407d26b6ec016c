#pragma once
// Starting a thread nobody joins.
#include <functional>

namespace kyt::platform {

// Runs `body` on a new, unnamed, detached thread. False when the system
// refuses to start a thread; `body` is then destroyed without running.
bool start_detached_thread(std::function<void()> body);

}  // namespace kyt::platform
