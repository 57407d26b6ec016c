#pragma once
// The wait of a forced purge: after the stop, give the endpoint and its
// psyche companion a window to go away before their records are removed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace kyt::cli {

inline constexpr std::chrono::milliseconds kPurgeStopWindow{15'000};
inline constexpr std::chrono::milliseconds kPurgeStopPoll{200};

// What the wait looks at, and its clock.
struct QuiesceProbe {
  std::function<bool()> endpoint_live;                          // the endpoint's perch is live
  std::function<std::optional<std::uint32_t>()> companion_pid;  // the companion's recorded pid
  std::function<bool(std::uint32_t)> pid_alive;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Polls every kPurgeStopPoll until the endpoint is not live and the
// companion has no living recorded pid, or until kPurgeStopWindow has
// passed. True when both went quiet.
bool wait_for_quiesce(const QuiesceProbe& probe);

}  // namespace kyt::cli
