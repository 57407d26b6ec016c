/*
 * Adds an offset learned over NTP to the system clock's Unix seconds and caches that offset. A
 * reading passes through ntp_offset(), which reuses the last result or lets learn_offset() ask the
 * servers, then updates the flags that decide which state lines are logged. Clock readings, server
 * setting, exchange and logging are reached through ClockSources, so a test can script them. The
 * member mutex guards the last check, the offset and the flags. The free functions near the end
 * forward to one process-wide instance.
 */
#include "kyt-pairing/ceremony_clock.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "kyt-codec/utf8.h"
#include "kyt-pairing/ntp_query.h"

namespace kyt::pairing {

using std::chrono::duration_cast;
using std::chrono::seconds;

std::string ntp_offset_line(std::int64_t offset) {
  return fmt::format("NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)",
                     offset);
}

std::uint64_t unix_secs_of(std::chrono::system_clock::time_point t) {
  const auto secs = duration_cast<seconds>(t.time_since_epoch()).count();
  // A negative count cast to unsigned would become a huge time, so anything before 1970 gives 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

ClockSources ClockSources::real() {
  ClockSources s;
  s.monotonic = [] { return std::chrono::steady_clock::now(); };
  s.system = [] { return std::chrono::system_clock::now(); };
  s.server_setting = []() -> std::optional<std::string> {
    const char* v = std::getenv("KYT_NTP_SERVER");
    if (!v || !proto::utf8_valid(v)) return std::nullopt;
    return std::string(v);
  };
  s.exchange = [](std::string_view server, std::chrono::milliseconds timeout) { return ntp_query(server, timeout); };
  s.log_line = [](std::string_view line) {
    // Text and line break go out in one write() call; a failed write is ignored.
    const std::string out = std::string(line) + "\n";
    (void)!::write(2, out.data(), out.size());
  };
  return s;
}

// The offset from the first server that answers.
CeremonyClock::Learned CeremonyClock::learn_offset(std::int64_t& offset) {
  // The switch is looked at only during a refresh, so set_ntp_enabled() does not cut short the
  // reuse of a cached offset.
  if (!ntp_enabled_.load()) return Learned::Off;
  const std::optional<std::string> setting = sources_.server_setting();
  if (setting && *setting == "off") return Learned::Off;
  const std::vector<std::string> servers =
      setting ? std::vector<std::string>{*setting}
              : std::vector<std::string>(kDefaultNtpServers.begin(), kDefaultNtpServers.end());
  for (const std::string& server : servers) {
    const std::optional<std::uint64_t> answer = sources_.exchange(server, kNtpTimeout);
    if (!answer) continue;
    const std::uint64_t now = unix_secs_of(sources_.system());
    offset = static_cast<std::int64_t>(*answer - now);  // two's complement gives the signed difference
    return Learned::Offset;
  }
  return Learned::Unreachable;
}

std::int64_t CeremonyClock::ntp_offset() {
  // Held through the refresh, so callers arriving meanwhile wait and then reuse its result instead
  // of asking again.
  std::lock_guard lock(mu_);
  const auto mono = sources_.monotonic();
  const auto sys = sources_.system();
  if (last_check_) {
    const std::int64_t m =
        mono < last_check_->monotonic ? 0 : duration_cast<seconds>(mono - last_check_->monotonic).count();
    if (m <= kNtpReuseSecs) {
      const std::int64_t s = duration_cast<seconds>(sys - last_check_->system).count();
      // Both clocks should have advanced alike since the last check: 10 s monotonic against 12 s
      // system keeps the offset, against 13 s the difference reaches 3 and forces a refresh.
      if (std::abs(s - m) < kNtpJumpSecs) return offset_;
    }
  }
  std::int64_t learned = 0;
  const Learned found = learn_offset(learned);
  // Stored whatever the outcome, so a failed refresh is also reused and the servers are not asked
  // again at every call.
  last_check_ = Check{mono, sys};
  if (found == Learned::Offset) {
    offset_ = learned;
    if (unreachable_) sources_.log_line(kNtpCorrectedLine);
    unreachable_ = false;
    uncorrected_ = false;
  } else if (found == Learned::Off) {
    // Nothing was asked, so nothing is unreachable: the raw clock is used
    // by choice, and that is said once.
    offset_ = 0;
    if (!off_said_) sources_.log_line(kNtpOffLine);
    off_said_ = true;
    unreachable_ = false;
    uncorrected_ = true;
  } else {
    offset_ = 0;
    if (!unreachable_) sources_.log_line(kNtpUncorrectedLine);
    unreachable_ = true;
    uncorrected_ = true;
  }
  if (offset_ != 0) sources_.log_line(ntp_offset_line(offset_));
  return offset_;
}

std::uint64_t CeremonyClock::ceremony_clock_secs() {
  const std::uint64_t now = unix_secs_of(sources_.system());
  const std::int64_t offset = ntp_offset();
  if (offset < 0) {
    // Negating the lowest int64 would overflow, so the magnitude is built one short and completed
    // as unsigned: -7 gives 6, then 7.
    const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    return back > now ? 0 : now - back;
  }
  const std::uint64_t forward = static_cast<std::uint64_t>(offset);
  return forward > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max()
                                                                    : now + forward;
}

NtpStatus CeremonyClock::ntp_status() {
  // Must come before the lock below: ntp_offset() takes the same non-recursive mutex.
  const std::int64_t offset = ntp_offset();
  std::lock_guard lock(mu_);
  return NtpStatus{offset, !uncorrected_};
}

void CeremonyClock::invalidate_ntp_cache() {
  std::lock_guard lock(mu_);
  last_check_.reset();
}

CeremonyClock& process_ceremony_clock() {
  static CeremonyClock clock(ClockSources::real());
  return clock;
}

std::uint64_t ceremony_clock_secs() { return process_ceremony_clock().ceremony_clock_secs(); }
std::int64_t ntp_offset() { return process_ceremony_clock().ntp_offset(); }
NtpStatus ntp_status() { return process_ceremony_clock().ntp_status(); }
void invalidate_ntp_cache() { process_ceremony_clock().invalidate_ntp_cache(); }
void set_ntp_enabled(bool enabled) { process_ceremony_clock().set_ntp_enabled(enabled); }

std::string describe_ceremony_clock(std::uint64_t step, std::int64_t offset, bool corrected) {
  return fmt::format("TOTP step {}, offset {:+}s, {}", step, offset,
                     corrected ? "NTP-corrected" : "UNCORRECTED (raw system clock — no NTP server answered)");
}

}  // namespace kyt::pairing
