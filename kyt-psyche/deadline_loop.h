#pragma once
// The pulse of a psyche host: turns on a fixed grid of deadlines (anchor +
// k x interval) whose anchor is kept in the data home, so a brain restarted
// for an update goes on with the same cadence.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "kyt-proto/ipc_deadline_anchor.h"
#include "kyt-psyche/psyche_host.h"
#include "kyt-psyche/turn_strikes.h"

namespace kyt::psyche {

// The first grid point at or after `now` (saturating).
std::uint64_t first_deadline(std::uint64_t anchor, std::uint64_t interval, std::uint64_t now);

// The first grid point strictly after the later of `deadline` and `now`:
// slots missed during a long turn are skipped, never run in a burst.
std::uint64_t next_deadline(std::uint64_t anchor, std::uint64_t interval, std::uint64_t deadline, std::uint64_t now);

// A stop request that a waiting pulse sees at once: the pulse sleeps on it
// rather than waking every few milliseconds to look, so idle pulses cost
// next to nothing.
class StopFlag {
 public:
  void set();
  bool is_set() const { return set_.load(); }
  // Waits until set or `span` has passed; true when set.
  bool wait_for(std::chrono::milliseconds span) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::atomic<bool> set_{false};
};

// The clock of the loop: Unix milliseconds, and a wait of at most the given
// span that ends early when the stop flag is set.
struct PulseClock {
  std::function<std::uint64_t()> now_ms;
  std::function<void(std::chrono::milliseconds, const StopFlag&)> sleep;
};

// The real clock.
PulseClock system_pulse_clock();

// One turn for the host and the live agent's session id: an outcome, or an
// error text the loop drops.
using PsycheTurnFn = std::function<std::expected<PsycheTurnOutcome, std::string>(const PsycheHost&, std::string_view)>;

// Runs turns at the deadlines until `stop` is set, refreshing the manifest
// before each and counting each run turn's result against the strike budget.
void run_deadline_loop(PsycheHost& host, std::string_view session_id, proto::BrainStartReason reason,
                       const StopFlag& stop, const PsycheTurnFn& turn, const PulseClock& clock);

}  // namespace kyt::psyche
