#include "kyt-platform/detached_thread.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

namespace kyt::platform {

namespace {

std::atomic<std::size_t> running{0};

// Counts a body from before its thread starts until it has returned.
struct Counted {
  Counted() { running.fetch_add(1); }
  ~Counted() { running.fetch_sub(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

}  // namespace

bool start_detached_thread(std::function<void()> body) {
  auto counted = std::make_shared<Counted>();
  try {
    std::thread([counted, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // what it holds goes before the count drops
      counted.reset();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::size_t detached_threads_running() { return running.load(); }

}  // namespace kyt::platform
