#include "kyt-pairing/pair_retry_hold.h"

namespace kyt::pairing {

std::uint64_t PairRetryHold::hold(PairAttempt attempt, std::string line) {
  std::lock_guard lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  held_.emplace(ticket, Held{std::move(attempt), std::move(line)});
  return ticket;
}

std::optional<std::string> PairRetryHold::take_over(const PairAttempt& retry) {
  std::lock_guard lock(mu_);
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    const PairAttempt& first = it->second.attempt;
    // The retry claims the step before the one it claimed first, read from
    // a clock that may have passed into the next step during its pause.
    const bool its_step = retry.step + 1 == first.step || retry.step == first.step;
    if (first.joiner != retry.joiner || first.subnet != retry.subnet || !its_step) continue;
    std::string line = std::move(it->second.line);
    held_.erase(it);
    taken_.notify_all();
    return line;
  }
  return std::nullopt;
}

std::optional<std::string> PairRetryHold::release(std::uint64_t ticket, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  taken_.wait_until(lock, until, [&] { return !held_.contains(ticket); });
  auto it = held_.find(ticket);
  if (it == held_.end()) return std::nullopt;
  std::string line = std::move(it->second.line);
  held_.erase(it);
  return line;
}

}  // namespace kyt::pairing
