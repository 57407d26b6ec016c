#pragma once
// The failure of a pairing attempt its joiner may still make good. A joiner
// whose key confirmation failed tries once more, on a new connection and
// against the step before (its code may have rotated while it was typed):
// the two attempts are one pairing, which failed only when the retry fails
// too. The first attempt's failure is held here; the retry takes it over
// once it is admitted, and tells it only along with a failure of its own. A
// failure no retry took over within the wait is told on its own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kyt::pairing {

// One attempt: the joiner's node key (hex), and the subnet and step its
// Hello claimed.
struct PairAttempt {
  std::string joiner;
  std::string subnet;
  std::uint64_t step = 0;
};

class PairRetryHold {
 public:
  // Holds `line`, the failure of `attempt`; the ticket to release it with.
  std::uint64_t hold(PairAttempt attempt, std::string line);
  // The failure held for the attempt `retry` retries (the same joiner and
  // subnet, one step later or the same step), now the retry's to tell;
  // none when none is held.
  std::optional<std::string> take_over(const PairAttempt& retry);
  // Waits until the failure of `ticket` was taken over or `until` passed;
  // its line when no retry took it over (it is then held no longer).
  std::optional<std::string> release(std::uint64_t ticket, std::chrono::steady_clock::time_point until);

 private:
  struct Held {
    PairAttempt attempt;
    std::string line;
  };
  std::mutex mu_;
  std::condition_variable taken_;
  std::uint64_t next_ticket_ = 0;
  std::map<std::uint64_t, Held> held_;
};

}  // namespace kyt::pairing
