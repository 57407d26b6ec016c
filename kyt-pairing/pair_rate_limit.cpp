/*
 * Decides per subnet whether a pairing attempt may start, using times the caller passes in. An
 * allowed check marks the attempt as running, so the caller must then record its failure or
 * success. An attempt left unrecorded is counted as failed by the first check made 60 s or more
 * after its start.
 */
#include "kyt-pairing/pair_rate_limit.h"

#include <limits>

namespace kyt::pairing {

std::uint64_t pair_backoff_secs(std::uint32_t failures) {
  if (failures == 0) return 0;
  const std::uint32_t shift = failures - 1;
  // Checked before shifting, since a shift by 64 or more is undefined. Twelve failures give 2^11 =
  // 2048 s; thirteen would give 4096 and are capped.
  if (shift >= 63) return kPairBackoffCapSecs;
  const std::uint64_t secs = std::uint64_t{1} << shift;
  return secs < kPairBackoffCapSecs ? secs : kPairBackoffCapSecs;
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void PairRateLimit::fail(PairRateEntry& e, std::uint64_t now) {
  e.in_progress = false;
  if (e.failures != std::numeric_limits<std::uint32_t>::max()) ++e.failures;
  e.blocked_until = saturating_add(now, pair_backoff_secs(e.failures));
}

PairRateVerdict PairRateLimit::check(std::string_view subnet, std::uint64_t now) {
  auto it = entries_.find(subnet);
  if (it == entries_.end()) it = entries_.emplace(std::string(subnet), PairRateEntry{}).first;
  PairRateEntry& e = it->second;
  if (e.in_progress) {
    // A clock reading before the start counts as age 0 instead of wrapping to a huge one.
    const std::uint64_t age = now > e.started_at ? now - e.started_at : 0;
    if (age < kPairAttemptSecs) return {PairRateVerdict::Kind::Busy, 0};
    // The back-off runs from now, not from the expiry: a first failure blocks for 1 s from this
    // check.
    fail(e, now);
    return {PairRateVerdict::Kind::RateLimited, e.blocked_until - now};
  }
  if (now < e.blocked_until) return {PairRateVerdict::Kind::RateLimited, e.blocked_until - now};
  e.in_progress = true;
  e.started_at = now;
  return {PairRateVerdict::Kind::Allowed, 0};
}

void PairRateLimit::record_failure(std::string_view subnet, std::uint64_t now) {
  if (auto it = entries_.find(subnet); it != entries_.end()) fail(it->second, now);
}

void PairRateLimit::record_success(std::string_view subnet) {
  if (auto it = entries_.find(subnet); it != entries_.end()) {
    it->second.in_progress = false;
    it->second.failures = 0;
    it->second.blocked_until = 0;
  }
}

const PairRateEntry* PairRateLimit::entry(std::string_view subnet) const {
  auto it = entries_.find(subnet);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace kyt::pairing
