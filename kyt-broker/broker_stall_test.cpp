// Controller stall eviction over the real socket, and the settings and
// stall test it rests on.
#include <gtest/gtest.h>

#include "kyt-broker/broker_test_support.h"
#include "kyt-ipc/unix_clock.h"

namespace kyt::daemon::testing {
namespace {

TEST(ControllerWriteStalled, CountsOnlyAWriteInProgressPastTheDeadline) {
  auto [sender, receiver] = make_channel<Outgoing>(1);
  Controller c{std::move(sender), std::nullopt, {}, nullptr, std::make_shared<WriteClock>(),
               std::make_shared<std::atomic<bool>>(false)};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(controller_write_stalled(nullptr, t0, 0ms));
  EXPECT_FALSE(controller_write_stalled(&c, t0 + 1h, 0ms));  // no write in progress
  // Times are passed in rather than slept through, so both sides of the limit can be checked
  // exactly: 299 ms into a 300 ms deadline is not stalled, 300 ms is, as the bound is inclusive.
  c.clock->mark(true, t0);
  EXPECT_FALSE(controller_write_stalled(&c, t0 + 299ms, 300ms));
  EXPECT_TRUE(controller_write_stalled(&c, t0 + 300ms, 300ms));
  EXPECT_FALSE(controller_write_stalled(&c, t0 - 1s, 300ms));  // a clock read before the start counts as 0
  // An elapsed time counted as 0 still meets a deadline of 0, so a write in progress is stalled at
  // once.
  EXPECT_TRUE(controller_write_stalled(&c, t0 - 1s, 0ms));
  c.clock->mark(false);
  EXPECT_FALSE(controller_write_stalled(&c, t0 + 1h, 0ms));
}

TEST(BrokerSettings, NumbersFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds deadline;
    std::uint64_t depth;
  };
  // One string feeds both variables, and the results part at "0": the deadline takes it as 0 ms,
  // while the queue depth falls back to 4096. A leading plus is accepted; a minus, trailing
  // letters or 2^64 (one past the largest 64-bit value) give both defaults.
  const std::vector<Case> cases = {
      {std::nullopt, 15000ms, 4096}, {"", 15000ms, 4096},    {"+250", 250ms, 250},     {"16", 16ms, 16},
      {"16x", 15000ms, 4096},        {"-5", 15000ms, 4096},  {"+", 15000ms, 4096},     {"0", 0ms, 4096},
      {"word", 15000ms, 4096},       {"18446744073709551616", 15000ms, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Both functions must read the environment at each call; a value kept from the first case
    // would fail the later ones.
    kyt::testing::ScopedEnv env({{"KYT_BRAIN_WRITE_DEADLINE_MS", c.value}, {"KYT_INPUT_QUEUE_DEPTH", c.value}});
    EXPECT_EQ(brain_write_deadline(), c.deadline);
    EXPECT_EQ(input_queue_depth(), c.depth);
  }
}

class BrokerStallTest : public BrokerFixture {
 protected:
  // Cuts the wait for a stall from the default 15000 ms to 300 ms.
  static void SetUpTestSuite() { enter_world({{"KYT_BRAIN_WRITE_DEADLINE_MS", "300"}}); }
};

TEST_F(BrokerStallTest, ControllerThatStopsReadingIsEvictedAndCounted) {
  auto perch = make_perch("ep-stall");
  // The counter belongs to the whole process, so the test measures growth from here instead of
  // expecting 1.
  const std::uint64_t count_before = stall_evict_count();
  const std::uint64_t t0 = unix_now_ms();

  // a spawns a flood and never reads again: its writer thread blocks.
  auto a = client();
  auto spawned = a.spawn("yes", {"stall"}, "ep-stall");
  ASSERT_TRUE(spawned);
  // This poll only observes the stall; the eviction is left to b's sessions request below.
  EXPECT_TRUE(eventually([&] { return broker_->any_controller_stalled(); }));

  auto b = client();
  proto::StallEvictsReply evicts;
  EXPECT_TRUE(eventually([&] {
    auto sessions = b.sessions();  // evicts the stalled controller
    auto reply = b.call<proto::StallEvictsReply>("stall-evicts", {}, "stall-evicts-reply");
    if (reply) evicts = *reply;
    return reply && reply->count > count_before;
  }));
  const std::uint64_t t1 = unix_now_ms();
  // The loop may send several sessions requests, yet the one stalled controller must be counted
  // once.
  EXPECT_EQ(evicts.count, count_before + 1);
  EXPECT_GE(evicts.last_ms, t0);
  EXPECT_LE(evicts.last_ms, t1);
  EXPECT_FALSE(broker_->any_controller_stalled());

  // The eviction must also reach the perch's record, not just the broker's memory.
  auto info = store::read_info_json(perch);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->controlled);
  EXPECT_FALSE(info->driven_by);
  // Control is free again.
  EXPECT_EQ(b.call<proto::SubscribedReply>("subscribe",
                                           json::to_value(proto::SubscribeReq{spawned->session_id, 0,
                                                                              proto::AttachIntent::Control, "b"}),
                                           "subscribed")
                .value_or(proto::SubscribedReply{})
                .outcome,
            proto::SubscribeOutcome(proto::SubscribeController{}));
}

}  // namespace
}  // namespace kyt::daemon::testing
