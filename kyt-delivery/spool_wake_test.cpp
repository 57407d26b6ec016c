// The spool wake-up of a listener: writes to the spool wake it, its own
// reads do not, and without a folder to watch it falls back to its period.
#include "kyt-delivery/spool_wake.h"

#include <gtest/gtest.h>

#include <thread>

#include "kyt-delivery/agent_delivery.h"
#include "kyt-delivery/agent_listener.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/spool.h"
#include "test-support/kyt_env.h"

namespace kyt::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = SpoolWake::Clock;

class SpoolWakeTest : public kyt::testing::KytTest {};

TEST_F(SpoolWakeTest, WakesForAnotherWriterButNotForItsOwnLooks) {
  auto env = kyt.enter();
  const auto perch = store::perch_dir("alpha");
  ASSERT_TRUE(store::open_spool(perch));
  SpoolWake wake(perch, 200ms);
  ASSERT_GE(wake.fd(), 0);
  const auto t = Clock::now();
  EXPECT_TRUE(wake.due(t)) << "the first look is always due";
  EXPECT_FALSE(wake.due(t));
  EXPECT_EQ(wake.timeout(t), std::nullopt);

  ASSERT_TRUE(store::Spool::enqueue_default(perch, "scout", "one"));
  EXPECT_TRUE(wake.due(t));
  // Looking (and finding nothing to claim) opens and closes the spool
  // files without writing them: no wake-up of its own.
  ASSERT_TRUE(store::Spool::pending_count(perch));
  auto rows = store::Spool::claim_pending(perch, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_TRUE(store::Spool::mark_delivered(perch, {rows->front().id}));
  (void)wake.due(t);  // its own write may wake it once
  ASSERT_TRUE(store::Spool::claim_pending(perch, {}));
  ASSERT_TRUE(store::Spool::pending_count(perch));
  EXPECT_FALSE(wake.due(t));

  // A look asked for later is due once its period has passed.
  wake.look_again_later(t);
  ASSERT_TRUE(wake.timeout(t));
  EXPECT_LE(*wake.timeout(t), 200ms);
  EXPECT_FALSE(wake.due(t));
  EXPECT_TRUE(wake.due(t + 200ms));
  EXPECT_EQ(wake.timeout(t + 200ms), std::nullopt);
}

TEST_F(SpoolWakeTest, WithoutAFolderToWatchItLooksOncePerPeriod) {
  auto env = kyt.enter();
  SpoolWake wake(kyt.root() / "no-such-perch", 200ms);
  EXPECT_EQ(wake.fd(), -1);
  const auto t = Clock::now();
  EXPECT_TRUE(wake.due(t));
  EXPECT_EQ(wake.timeout(t), 200ms);
  EXPECT_FALSE(wake.due(t + 100ms));
  EXPECT_TRUE(wake.due(t + 200ms));
}

TEST_F(SpoolWakeTest, AListenerWaitEndsAtAFrameOrASpoolWrite) {
  auto env = kyt.enter();
  const auto perch = store::perch_dir("alpha");
  ASSERT_TRUE(store::open_spool(perch));
  auto listener = AgentListener::bind("alpha", 50, store::ulkery_dir());
  ASSERT_TRUE(listener) << listener.error();
  SpoolWake wake(perch, 200ms);
  ASSERT_TRUE(wake.due(Clock::now()));

  // A live frame ends the wait with the frame, with no time limit set.
  std::thread sender([] { (void)deliver("alpha", {"scout", "live"}, {.registry_dir = store::ulkery_dir()}); });
  auto frame = listener->accept_frame_or_wake(wake.fd(), std::nullopt);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->message(), (AgentMessage{"scout", "live"}));
  EXPECT_TRUE(frame->acknowledge());
  sender.join();

  // A write to the spool ends it with nothing, long before its limit.
  constexpr auto kLimit = 60s;
  std::thread writer([&] { (void)store::Spool::enqueue_default(perch, "scout", "stored"); });
  const auto start = Clock::now();
  EXPECT_FALSE(listener->accept_frame_or_wake(wake.fd(), kLimit));
  EXPECT_LT(Clock::now() - start, kLimit) << "the wait ran to its limit";
  writer.join();
  EXPECT_TRUE(wake.due(Clock::now()));
}

}  // namespace
}  // namespace kyt::daemon
