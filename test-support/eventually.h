#pragma once
// Waiting in a test for something another thread or process does: polled,
// with a bound that only keeps a broken test from hanging (no assertion is
// timed, so the bound is generous).
#include <chrono>
#include <thread>

namespace kyt::testing {

inline constexpr std::chrono::milliseconds kEventuallyLimit{30000};
inline constexpr std::chrono::milliseconds kEventuallyPoll{10};

// Polls `done` until it holds or `limit` has passed, and looks once more at
// the end; whether it held.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(kEventuallyPoll);
  }
  return static_cast<bool>(done());
}

}  // namespace kyt::testing
