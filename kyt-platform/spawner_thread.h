#pragma once
// The one long-lived thread every child program of the daemon is forked on.
// A child's parent-death signal fires when the thread that forked it ends, so
// forking on a short-lived connection or worker thread would kill the child
// with that thread. All signals stay blocked on this thread, so no handler of
// the daemon can run in a child before it resets them.
#include <functional>
#include <future>
#include <memory>

namespace kyt::platform {

// Queues `job` on the spawner thread (started on first use, never ended).
void post_to_spawner(std::function<void()> job);

// Runs `f` on the spawner thread and returns its result.
template <typename F>
auto run_on_spawner(F f) -> decltype(f()) {
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto result = task->get_future();
  post_to_spawner([task] { (*task)(); });
  return result.get();
}

}  // namespace kyt::platform
