#pragma once
// The node's per-subnet table of pairing attempts: one attempt per subnet
// at a time, and after each failed attempt a back-off that doubles from 1 s
// up to one hour. Kept in memory for the network host's life; only the
// holder of the node's pairing gate touches it, so it has no lock.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kyt::pairing {

// An attempt in progress for longer than this is taken as failed.
inline constexpr std::uint64_t kPairAttemptSecs = 60;
inline constexpr std::uint64_t kPairBackoffCapSecs = 3600;

struct PairRateEntry {
  bool in_progress = false;
  std::uint64_t started_at = 0;     // ceremony-clock seconds of the admitted attempt
  std::uint64_t blocked_until = 0;  // no new attempt before this
  std::uint32_t failures = 0;       // consecutive, saturating
  bool operator==(const PairRateEntry&) const = default;
};

struct PairRateVerdict {
  enum class Kind { Allowed, Busy, RateLimited };
  Kind kind = Kind::Allowed;
  std::uint64_t retry_secs = 0;  // RateLimited
  bool operator==(const PairRateVerdict&) const = default;
};

// 2^(n-1) seconds for n consecutive failures, 3,600 from the thirteenth on.
std::uint64_t pair_backoff_secs(std::uint32_t failures);

class PairRateLimit {
 public:
  // Busy while an admitted attempt is under 60 s old; RateLimited while
  // blocked (an attempt older than 60 s counts as failed first); else
  // Allowed, and the subnet's attempt is marked in progress from `now`.
  PairRateVerdict check(std::string_view subnet, std::uint64_t now);
  // The admitted attempt failed: blocked for the new back-off from `now`.
  void record_failure(std::string_view subnet, std::uint64_t now);
  // The admitted attempt succeeded: count and block cleared.
  void record_success(std::string_view subnet);
  // The entry of `subnet`, or nullptr (tests and diagnostics).
  const PairRateEntry* entry(std::string_view subnet) const;

 private:
  void fail(PairRateEntry& e, std::uint64_t now);
  std::map<std::string, PairRateEntry, std::less<>> entries_;
};

inline PairRateVerdict check_pair_rate_limit(PairRateLimit& table, std::string_view subnet, std::uint64_t now) {
  return table.check(subnet, now);
}

}  // namespace kyt::pairing
