#pragma once
// The judgement of a daemon stop after the daemon acknowledged it: the
// daemon answers pings until it has ended everything it ran, which takes
// longer the more it ran. The wait goes on while the stop shows progress
// (fewer of the daemon's processes are left, or the daemon stopped
// answering) and gives up only when it shows none for the stall window or
// when it outlasts what its work can need.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace kyt::daemon {

class StopWait {
 public:
  using Clock = std::chrono::steady_clock;

  struct Bounds {
    // The longest stretch without progress, and the least a stop is given.
    std::chrono::milliseconds stall = std::chrono::seconds(5);
    // What each process the daemon still ran at the acknowledgement adds to
    // the whole wait.
    std::chrono::milliseconds per_process = std::chrono::milliseconds(100);
  };

  // One look at the daemon.
  struct Look {
    bool answering = true;   // its seed socket still answered (or timed out)
    bool running = true;     // its process is still alive
    std::optional<std::size_t> processes;  // processes below it, when counted
  };

  enum class Verdict { Done, Wait, Stuck };

  // `processes` is what was counted below the daemon at the
  // acknowledgement (nullopt when it could not be counted).
  StopWait(Clock::time_point acked, std::optional<std::size_t> processes, Bounds bounds);

  // Done once the daemon neither answers nor runs; Stuck when the stall
  // window passed since the last progress, or the whole wait is over;
  // otherwise Wait.
  Verdict judge(Clock::time_point now, const Look& look);

  // The line to show, once, when the stop has gone on for the stall window
  // and is still progressing; nullopt otherwise.
  std::optional<std::string> waiting_line(Clock::time_point now);

  // When the whole wait ends, whatever the progress.
  Clock::time_point last_chance() const { return last_chance_; }

 private:
  Clock::time_point acked_;
  Clock::time_point last_progress_;
  Clock::time_point last_chance_;
  Bounds bounds_;
  std::optional<std::size_t> fewest_;
  bool answering_ = true;
  bool told_ = false;
};

}  // namespace kyt::daemon
