/*
 * Checks CeremonyClock against scripted readings and answers, without a network or real waiting.
 * FakeClock holds the two clocks, the server setting and a queue of answers, and records which
 * servers were asked and which lines were logged. Tests move the clocks with advance() and then
 * judge a refresh by the number of recorded exchanges. The last test alone uses the process-wide
 * clock, with NTP switched off through the environment.
 */
#include "kyt-pairing/ceremony_clock.h"

#include <gtest/gtest.h>

#include <deque>

namespace kyt::pairing {
namespace {

using namespace std::chrono_literals;

// A clock whose readings, server setting and NTP answers the test scripts.
struct FakeClock {
  std::chrono::steady_clock::time_point mono{1000s};
  std::chrono::system_clock::time_point sys{std::chrono::seconds(1'700'000'000)};
  std::optional<std::string> setting = "127.0.0.1:123";
  std::deque<std::optional<std::uint64_t>> answers;  // per exchange; empty = no answer
  std::vector<std::string> asked;
  std::vector<std::string> lines;

  // The returned functions capture this object's address, so it must stay in place and outlive the
  // clock built from them; later changes to its fields are seen at the next call.
  ClockSources sources() {
    ClockSources s;
    s.monotonic = [this] { return mono; };
    s.system = [this] { return sys; };
    s.server_setting = [this] { return setting; };
    s.exchange = [this](std::string_view server, std::chrono::milliseconds timeout) -> std::optional<std::uint64_t> {
      EXPECT_EQ(timeout, 1500ms);
      asked.emplace_back(server);
      // An exhausted queue acts like a server that never replies, so a test without answers
      // exercises the unreachable path.
      if (answers.empty()) return std::nullopt;
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
    s.log_line = [this](std::string_view l) { lines.emplace_back(l); };
    return s;
  }
  // Moves the clocks separately; unequal steps imitate someone setting the system clock.
  void advance(std::chrono::seconds mono_by, std::chrono::seconds sys_by) {
    mono += mono_by;
    sys += sys_by;
  }
  std::uint64_t now() const { return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count(); }
};

TEST(CeremonyClock, ReusesAnOffsetFor899Seconds) {
  FakeClock f;
  // The second answer is consumed after 900 s have passed, so those seconds are built in and the
  // offset comes out as 41.
  f.answers = {f.now() + 40, f.now() + 900 + 41};
  CeremonyClock clock(f.sources());
  EXPECT_EQ(clock.ceremony_clock_secs(), f.now() + 40);
  f.advance(899s, 899s);
  EXPECT_EQ(clock.ntp_offset(), 40);
  EXPECT_EQ(f.asked.size(), 1u);
  // Second 900 is the first one past the reuse limit.
  f.advance(1s, 1s);
  EXPECT_EQ(clock.ntp_offset(), 41);
  EXPECT_EQ(f.asked.size(), 2u);
  // The first refresh prints no CORRECTED line; each refresh with a
  // non-zero offset repeats the OFFSET line.
  EXPECT_EQ(f.lines, (std::vector<std::string>{ntp_offset_line(40), ntp_offset_line(41)}));
}

TEST(CeremonyClock, SystemClockJumpsForceARefresh) {
  const std::vector<std::pair<std::chrono::seconds, bool>> cases = {
      {3s, true}, {-3s, true}, {2s, false}, {-2s, false}, {0s, false}};
  for (const auto& [jump, refresh] : cases) {
    FakeClock f;
    f.answers = {f.now(), f.now()};
    CeremonyClock clock(f.sources());
    clock.ntp_offset();
    // With a jump of 3 s the system clock gains 13 s against 10 s monotonic, which reaches the
    // limit; a jump of 2 s stays below it.
    f.advance(10s, 10s + jump);
    clock.ntp_offset();
    EXPECT_EQ(f.asked.size(), refresh ? 2u : 1u) << jump.count();
  }
  // A monotonic clock that reads earlier counts as no time passed.
  FakeClock f;
  CeremonyClock clock(f.sources());
  clock.ntp_offset();
  // Elapsed time is clamped to 0 here. Without the clamp it would be -5 against 0 on the system
  // clock, a difference of 5 that would force a refresh.
  f.advance(-5s, 0s);
  clock.ntp_offset();
  EXPECT_EQ(f.asked.size(), 1u);
  clock.invalidate_ntp_cache();
  clock.ntp_offset();
  EXPECT_EQ(f.asked.size(), 2u);
}

TEST(CeremonyClock, LinesFollowTheState) {
  FakeClock f;
  CeremonyClock clock(f.sources());
  EXPECT_EQ(clock.ntp_status().corrected, false);  // no answer: UNCORRECTED
  f.advance(900s, 900s);
  EXPECT_EQ(clock.ntp_status().corrected, false);  // still none: nothing new printed
  // Set before the clocks move, so the coming 900 s are included and the learned offset is -7.
  f.answers = {f.now() + 900 - 7};
  f.advance(900s, 900s);
  const NtpStatus st = clock.ntp_status();
  EXPECT_EQ(st.offset, -7);
  EXPECT_TRUE(st.corrected);
  // This answer matches the system clock exactly. An offset of 0 prints no OFFSET line, and no
  // CORRECTED line follows because the refresh before it had already succeeded.
  f.answers = {f.now() + 900};
  f.advance(900s, 900s);
  EXPECT_EQ(clock.ntp_offset(), 0);
  EXPECT_EQ(f.lines, (std::vector<std::string>{std::string(kNtpUncorrectedLine), std::string(kNtpCorrectedLine),
                                               ntp_offset_line(-7)}));
  EXPECT_EQ(ntp_offset_line(-7),
            "NTP_TOTP_OFFSET: ceremony clock corrected by -7s (system clock skewed; OS clock untouched)");
}

TEST(CeremonyClock, ServerSelection) {
  {
    FakeClock f;
    f.setting = "off";
    CeremonyClock clock(f.sources());
    EXPECT_EQ(clock.ceremony_clock_secs(), f.now());
    f.advance(900s, 900s);
    // The cached check has expired, so this call refreshes again, yet the off line must not be
    // repeated.
    EXPECT_EQ(clock.ceremony_clock_secs(), f.now());
    EXPECT_TRUE(f.asked.empty());
    // Switched off is said to be off, once, and is not a correction.
    clock.invalidate_ntp_cache();
    EXPECT_FALSE(clock.ntp_status().corrected);
    EXPECT_EQ(f.lines, std::vector<std::string>{std::string(kNtpOffLine)});
    EXPECT_EQ(kNtpOffLine, "NTP_TOTP_OFF: NTP is switched off — ceremony clock = raw system clock");
  }
  {
    FakeClock f;
    f.setting = std::nullopt;  // unset: the defaults, in order, until one answers
    // The empty first entry stands for a silent first server, which makes the clock move on to the
    // second.
    f.answers = {std::nullopt, f.now() + 5};
    CeremonyClock clock(f.sources());
    EXPECT_EQ(clock.ntp_offset(), 5);
    EXPECT_EQ(f.asked, (std::vector<std::string>{"time.cloudflare.com:123", "pool.ntp.org:123"}));
  }
  {
    FakeClock f;
    f.setting = "";  // the empty text is one (unusable) server
    CeremonyClock clock(f.sources());
    clock.ntp_offset();
    EXPECT_EQ(f.asked, std::vector<std::string>{""});
  }
  {
    FakeClock f;
    // This answer must stay unused: the switch is checked before any exchange, so the offset
    // remains 0.
    f.answers = {f.now() + 60};
    CeremonyClock clock(f.sources());
    clock.set_ntp_enabled(false);
    EXPECT_EQ(clock.ntp_offset(), 0);
    EXPECT_TRUE(f.asked.empty());
    EXPECT_EQ(f.lines, std::vector<std::string>{std::string(kNtpOffLine)});
  }
}

TEST(CeremonyClock, SaturatesAndDescribes) {
  FakeClock f;
  f.sys = std::chrono::system_clock::time_point(10s);
  // In unsigned arithmetic 0 - 10 wraps, and the cast back to signed yields -10; the clock then
  // reads 10 - 10 = 0.
  f.answers = {0};  // the server says 1970-01-01: offset -10
  CeremonyClock clock(f.sources());
  EXPECT_EQ(clock.ceremony_clock_secs(), 0u);
  f.advance(0s, -2s);  // too small a jump to refresh: 8 - 10 saturates at 0
  EXPECT_EQ(clock.ceremony_clock_secs(), 0u);
  EXPECT_EQ(f.asked.size(), 1u);
  FakeClock before_1970;
  // The negative time is clamped to 0, and with NTP off nothing is added to it.
  before_1970.sys = std::chrono::system_clock::time_point(-100s);
  before_1970.setting = "off";
  CeremonyClock early(before_1970.sources());
  EXPECT_EQ(early.ceremony_clock_secs(), 0u);

  // The plus sign is expected for a zero offset too.
  EXPECT_EQ(describe_ceremony_clock(56666666, 0, true), "TOTP step 56666666, offset +0s, NTP-corrected");
  EXPECT_EQ(describe_ceremony_clock(1, -7, false),
            "TOTP step 1, offset -7s, UNCORRECTED (raw system clock — no NTP server answered)");
  EXPECT_EQ(describe_ceremony_clock(1, 12, true), "TOTP step 1, offset +12s, NTP-corrected");
}

TEST(CeremonyClock, ProcessClockWithNtpOff) {
  // The test runner sets KYT_NTP_SERVER=off.
  ::setenv("KYT_NTP_SERVER", "off", 1);
  // Taken first, so with an offset of 0 it is a lower bound for the ceremony clock's reading; the
  // upper bound leaves 60 s for a slow run.
  const auto before = unix_secs_of(std::chrono::system_clock::now());
  const auto secs = ceremony_clock_secs();
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, before + 60);
  EXPECT_FALSE(ntp_status().corrected);
}

}  // namespace
}  // namespace kyt::pairing
