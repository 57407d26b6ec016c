/*
 * Decides how long to keep waiting for a daemon that has acknowledged a stop. The caller passes
 * timed looks to judge, which updates the progress state, and then asks waiting_line, which reads
 * that state, so judge comes first for each moment. No clock is read here: both methods work on
 * the time they are given.
 */
#include "kyt-ipc/stop_wait.h"

#include <fmt/format.h>

namespace kyt::daemon {

StopWait::StopWait(Clock::time_point acked, std::optional<std::size_t> processes, Bounds bounds)
    : acked_(acked),
      last_progress_(acked),
      last_chance_(acked + bounds.stall + bounds.per_process * static_cast<long>(processes.value_or(0))),
      bounds_(bounds),
      fewest_(processes) {}

StopWait::Verdict StopWait::judge(Clock::time_point now, const Look& look) {
  if (!look.answering && !look.running) return Verdict::Done;
  bool progressed = false;
  if (answering_ && !look.answering) {
    answering_ = false;
    progressed = true;
  }
  // Without an earlier count, a first count of 8 only sets the baseline; 400 after 450 is
  // progress. A count that rises again changes nothing.
  if (look.processes && (!fewest_ || *look.processes < *fewest_)) {
    progressed = progressed || fewest_.has_value();
    fewest_ = look.processes;
  }
  if (progressed) last_progress_ = now;
  if (now - last_progress_ >= bounds_.stall || now >= last_chance_) return Verdict::Stuck;
  return Verdict::Wait;
}

std::optional<std::string> StopWait::waiting_line(Clock::time_point now) {
  if (told_ || now - acked_ < bounds_.stall) return std::nullopt;
  told_ = true;
  // Rounds up, so 200 ms left shows as 1 s and not as 0.
  const auto left = std::chrono::ceil<std::chrono::seconds>(last_chance_ - now).count();
  if (fewest_ && *fewest_ > 0) {
    return fmt::format(
        "DAEMON_STOPPING: the daemon is still ending the {} process(es) it ran — waiting (at most {} s more)", *fewest_,
        left);
  }
  return fmt::format("DAEMON_STOPPING: the daemon is still shutting down — waiting (at most {} s more)", left);
}

}  // namespace kyt::daemon
