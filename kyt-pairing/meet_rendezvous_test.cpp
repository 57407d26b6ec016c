// The "pair-meet" loop with a scripted rendezvous and clocks: the window,
// the pause, the final attempt after the clock's cache is dropped, and the
// failure texts.
#include "kyt-pairing/meet_rendezvous.h"

#include <gtest/gtest.h>

namespace kyt::pairing {
namespace {

using namespace std::chrono_literals;

struct Scripted {
  net::Clock::time_point now{};
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::uint64_t> steps;
  int invalidated = 0;
  // Attempt n (from 0) answers when it is `answer_at`; each takes 7 s.
  int answer_at = -1;

  MeetJoinEnv env() {
    MeetJoinEnv e;
    e.loop.clock = [] { return std::uint64_t{3000}; };
    e.loop.now = [this] { return now; };
    e.loop.sleep = [this](std::chrono::milliseconds d) {
      pauses.push_back(d);
      now += d;
    };
    e.rendezvous = [this](std::uint64_t step) -> MeetAnswers {
      steps.push_back(step);
      now += 7s;
      if (static_cast<int>(steps.size()) - 1 == answer_at) return std::vector<proto::PeerAddr>(1);
      return std::unexpected(MeetError::protocol("attempt " + std::to_string(steps.size())));
    };
    e.invalidate_ntp_cache = [this] { ++invalidated; };
    e.ntp_offset = [] { return std::int64_t{-2}; };
    e.ntp_corrected = [] { return false; };
    e.bound_families = [] { return std::string("IPv4+IPv6"); };
    return e;
  }
};

TEST(JoinPairMeet, TriesUntilTheWindowHasPassedThenOnceMoreAfterDroppingTheClockCache) {
  Scripted s;
  auto out = join_pair_meet(s.env(), false);
  ASSERT_FALSE(out);
  // 7 s attempts with 0.5 s pauses: the tenth ends at 74.5 s, the eleventh
  // at 82 s (past 75 s), then the final one.
  EXPECT_EQ(s.steps.size(), 12u);
  EXPECT_EQ(s.pauses, std::vector<std::chrono::milliseconds>(10, 500ms));
  EXPECT_EQ(s.invalidated, 1);
  // The final attempt's own error is not the one reported.
  EXPECT_EQ(out.error().describe(), "no seed-holder found: rendezvous meet protocol error: attempt 11");
}

TEST(JoinPairMeet, TheVerboseTextHasFiveLines) {
  Scripted s;
  auto out = join_pair_meet(s.env(), true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text,
            "no member answered after 12 rendezvous attempt(s) over 89s (deadline 75s).\n"
            "  bound families: IPv4+IPv6\n"
            "  joiner clock: TOTP step 100, offset -2s, UNCORRECTED (raw system clock — no NTP server answered)\n"
            "  discovery: the ±1 TOTP window yields 3 derived rendezvous ids per attempt; ids are resolved through "
            "the relay, DNS-published addresses and local-network discovery\n"
            "  last error: rendezvous meet protocol error: attempt 11");
}

TEST(JoinPairMeet, AnAnswerEndsTheLoopAndTheFinalAttemptCanStillFind) {
  Scripted early;
  early.answer_at = 2;
  EXPECT_TRUE(join_pair_meet(early.env(), false));
  EXPECT_EQ(early.steps.size(), 3u);
  EXPECT_EQ(early.invalidated, 0);
  Scripted last;
  last.answer_at = 11;
  EXPECT_TRUE(join_pair_meet(last.env(), true));
  EXPECT_EQ(last.invalidated, 1);
}

}  // namespace
}  // namespace kyt::pairing
