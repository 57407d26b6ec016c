#pragma once
// The clock of the pairing ceremony: the system clock's Unix seconds plus an
// offset learned from an NTP server (the OS clock is never changed). A
// learned offset is reused for up to 899 s of monotonic time, and learned
// again after that, after a jump of the system clock of 3 s or more, or
// when invalidated. State changes are reported as "NTP_TOTP_" lines on
// standard error.
//
// A refresh holds the clock's lock across name resolution and the exchange
// (up to 1.5 s per address), so code on network-runtime threads reads the
// clock through the runtime's blocking pool, never on a worker thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::pairing {

inline constexpr std::chrono::milliseconds kNtpTimeout{1500};
inline constexpr std::int64_t kNtpReuseSecs = 899;
inline constexpr std::int64_t kNtpJumpSecs = 3;

// The two public servers asked when KYT_NTP_SERVER is unset. Constant data:
// every process start would otherwise build the list on the heap.
inline constexpr std::array<std::string_view, 2> kDefaultNtpServers{"time.cloudflare.com:123", "pool.ntp.org:123"};

inline constexpr std::string_view kNtpCorrectedLine =
    "NTP_TOTP_CORRECTED: NTP reachable again — ceremony clock re-synced";
inline constexpr std::string_view kNtpUncorrectedLine =
    "NTP_TOTP_UNCORRECTED: all NTP servers unreachable — ceremony clock = raw system clock";
// NTP switched off (KYT_NTP_SERVER=off, or a node on loopback only): said
// once, as nothing is asked.
inline constexpr std::string_view kNtpOffLine = "NTP_TOTP_OFF: NTP is switched off — ceremony clock = raw system clock";
// "NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)"
std::string ntp_offset_line(std::int64_t offset);

// Where the clock gets its readings; every part can be replaced in tests.
struct ClockSources {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::chrono::system_clock::time_point()> system;
  // KYT_NTP_SERVER, read at each refresh; nullopt when unset or not UTF-8.
  std::function<std::optional<std::string>()> server_setting;
  std::function<std::optional<std::uint64_t>(std::string_view server, std::chrono::milliseconds timeout)> exchange;
  // Writes one line (without its line break) to standard error.
  std::function<void(std::string_view line)> log_line;

  static ClockSources real();
};

struct NtpStatus {
  std::int64_t offset = 0;
  bool corrected = true;
};

class CeremonyClock {
 public:
  explicit CeremonyClock(ClockSources sources) : sources_(std::move(sources)) {}

  std::uint64_t ceremony_clock_secs();
  std::int64_t ntp_offset();
  NtpStatus ntp_status();
  void invalidate_ntp_cache();
  void set_ntp_enabled(bool enabled) { ntp_enabled_.store(enabled); }

 private:
  struct Check {
    std::chrono::steady_clock::time_point monotonic;
    std::chrono::system_clock::time_point system;
  };
  // What a refresh found: the offset, no server answering, or NTP off.
  enum class Learned { Offset, Unreachable, Off };
  Learned learn_offset(std::int64_t& offset);

  ClockSources sources_;
  std::atomic<bool> ntp_enabled_{true};
  std::mutex mu_;
  std::optional<Check> last_check_;
  std::int64_t offset_ = 0;
  bool uncorrected_ = false;  // the offset was not learned (no answer, or NTP off)
  bool unreachable_ = false;  // the last refresh found no server answering
  bool off_said_ = false;     // the NTP-off line was printed
};

// The process-wide clock (real sources) and its operations.
CeremonyClock& process_ceremony_clock();
std::uint64_t ceremony_clock_secs();
std::int64_t ntp_offset();
NtpStatus ntp_status();
void invalidate_ntp_cache();
void set_ntp_enabled(bool enabled);

// "TOTP step {}, offset {+/-}{}s, NTP-corrected" or "..., UNCORRECTED (raw
// system clock — no NTP server answered)".
std::string describe_ceremony_clock(std::uint64_t step, std::int64_t offset, bool corrected);

// Whole Unix seconds of `t`; 0 before 1970.
std::uint64_t unix_secs_of(std::chrono::system_clock::time_point t);

}  // namespace kyt::pairing
