/*
 * Works out deadlines on a fixed grid and runs a host's turn at each one it reaches until a stop
 * flag is set. Both deadline functions round up to the grid with saturating arithmetic, and the
 * loop derives every deadline from the same anchor, so a slow turn does not shift the cadence.
 * Time and waiting come in through PulseClock; the system clock waits on the StopFlag itself, so
 * set() ends a wait early.
 */
#include "kyt-psyche/deadline_loop.h"

#include <algorithm>
#include <limits>

namespace kyt::psyche {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The longest single wait: the wall clock is read again at least this
// often, so a clock that is set forward or back moves the pulse with it.
constexpr std::chrono::milliseconds kSlice{1000};

// Compares against kMax - b because a + b would already have wrapped.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// The first grid point at or above `at`.
std::uint64_t grid_at_or_after(std::uint64_t anchor, std::uint64_t interval, std::uint64_t at) {
  if (at <= anchor) return anchor;
  const std::uint64_t span = at - anchor;
  // Rounds up: with anchor 1000 and interval 300, 1650 gives 2 + 1 steps and 1900, while 1600 is
  // on the grid and stays. The interval must not be 0; both callers raise it to at least 1.
  const std::uint64_t steps = span / interval + (span % interval != 0 ? 1 : 0);
  return sat_add(anchor, sat_mul(steps, interval));
}

}  // namespace

std::uint64_t first_deadline(std::uint64_t anchor, std::uint64_t interval, std::uint64_t now) {
  return grid_at_or_after(anchor, std::max<std::uint64_t>(interval, 1), now);
}

std::uint64_t next_deadline(std::uint64_t anchor, std::uint64_t interval, std::uint64_t deadline, std::uint64_t now) {
  // The + 1 excludes the current slot. With anchor 1000, interval 300, deadline 1300 and now 1950
  // the result is 2200, skipping 1600 and 1900. Taking the larger of the two keeps a clock set
  // back from yielding the same slot again.
  return grid_at_or_after(anchor, std::max<std::uint64_t>(interval, 1), sat_add(std::max(deadline, now), 1));
}

void StopFlag::set() {
  {
    // Stored under the mutex so that it cannot fall between a waiter's check and its sleep, which
    // would lose the notification.
    std::lock_guard lock(mutex_);
    set_.store(true);
  }
  changed_.notify_all();
}

bool StopFlag::wait_for(std::chrono::milliseconds span) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, span, [this] { return set_.load(); });
}

PulseClock system_pulse_clock() {
  return PulseClock{
      [] {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        // A clock set before 1970 counts as 0; the plain cast would give a huge time.
        return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
      },
      [](std::chrono::milliseconds span, const StopFlag& stop) { (void)stop.wait_for(span); }};
}

void run_deadline_loop(PsycheHost& host, std::string_view session_id, proto::BrainStartReason reason,
                       const StopFlag& stop, const PsycheTurnFn& turn, const PulseClock& clock) {
  const std::uint64_t period = host.pulse_period_ms();
  std::uint64_t anchor = 0;
  std::uint64_t interval = 0;
  // Without a stored anchor the loop still pulses, on a grid that starts now.
  if (auto grid = proto::write_deadline_anchor(session_id, period, reason, clock.now_ms())) {
    anchor = grid->anchor_ms;
    interval = grid->interval_ms;
  } else {
    anchor = clock.now_ms();
    interval = std::max<std::uint64_t>(period, 1);
  }
  std::uint64_t deadline = first_deadline(anchor, interval, clock.now_ms());
  std::optional<std::string> last_hash = hash_manifest_file(host);
  std::uint32_t strikes = 0;
  while (!stop.is_set()) {
    const std::uint64_t now = clock.now_ms();
    if (now < deadline) {
      // With 2500 ms to go this waits 1000, 1000 and 500, checking stop and clock in between.
      clock.sleep(std::chrono::milliseconds(std::min<std::uint64_t>(kSlice.count(), deadline - now)), stop);
      continue;
    }
    refresh_manifest_if_changed(host, last_hash);
    // An error or a NotRun verdict leaves the strikes as they are.
    if (auto outcome = turn(host, session_id); outcome && outcome->verdict.kind != TurnVerdict::Kind::NotRun) {
      record_psyche_turn_failure(host, strikes, outcome->verdict);
    }
    // The clock is read again so that the turn's own duration counts towards skipped slots.
    deadline = next_deadline(anchor, interval, deadline, clock.now_ms());
  }
}

}  // namespace kyt::psyche
