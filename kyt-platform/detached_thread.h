#pragma once
// Starting a thread nobody joins.
#include <cstddef>
#include <functional>

namespace kyt::platform {

// Runs `body` on a new, unnamed, detached thread. False when the system
// refuses to start a thread; `body` is then destroyed without running.
bool start_detached_thread(std::function<void()> body);

// How many threads start_detached_thread started have not finished their
// body. A process that ends while one still runs must not destroy its
// static objects under it (see the program entry).
std::size_t detached_threads_running();

}  // namespace kyt::platform
