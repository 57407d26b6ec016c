// Messages a send queued on alpha ("QUEUED") for an id alpha had stopped,
// before beta ran it: alpha's daemon sends them on to beta, whose listener
// prints each exactly once and in order, and alpha's spool ends with none
// undelivered. Also when either daemon is killed -9 in the middle of it
// and started again.
#include <gtest/gtest.h>

#include "e2e/queued_forward_test_support.h"
#include "test-support/eventually.h"

namespace kyt::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kForwardSettings =
    R"({"relay":"disabled","registry_pump_period_ms":500,"notif_pump_period_ms":500,"sync_pull_period_ms":1000})";

TEST(QueuedForwardE2e, MessagesQueuedBeforeTheIdMovedReachItsNextListenerOnceInOrder) {
  Cluster c({.nodes = 2, .ipv4_prefix = "10.91.161", .daemon_json = std::string(kForwardSettings)});
  ASSERT_TRUE(c.started()) << c.start_error();
  ASSERT_EQ(pair_all(c), "") << c.logs();
  const std::string id = "qfwd";
  constexpr int kCount = 20;
  queue_after_a_stop(c, 0, 1, id, kCount);

  auto on_beta = c[1].background({"ready", id}, id + "-b");
  ASSERT_TRUE(on_beta->wait_err("READY:" + id + "\n")) << on_beta->err();
  ASSERT_TRUE(on_beta->wait_out(numbered_body(id, kCount), 60s)) << on_beta->out() << c.logs();
  ASSERT_TRUE(testing::eventually([&] { return undelivered_rows(c[0], id) == 0; }, 30s)) << c[0].log();
  expect_each_once_in_order(*on_beta, id, kCount);
  EXPECT_NE(c[0].log().find("SPOOL_FORWARDED:" + id + " -> " + c[1].node_id() + ": "), std::string::npos)
      << c[0].log();
  // Nothing comes twice later either: a pass that finds nothing left sends nothing.
  auto late = c[0].kyt({"send", id, "--from", "x1"}, "after the forward");
  EXPECT_TRUE(late.exited_with(0)) << late.describe();
  ASSERT_TRUE(on_beta->wait_out("after the forward")) << on_beta->out();
  expect_each_once_in_order(*on_beta, id, kCount);
}

// A kill -9 of either daemon in the middle of the forward: the sending
// one (its rows in flight go again under their ids once it is back), or
// the receiving one (the sends fail, the rows go back to pending and are
// tried again once it serves again).
TEST(QueuedForwardE2e, AKillOfEitherDaemonInTheMiddleLosesAndDoublesNothing) {
  Cluster c({.nodes = 2, .ipv4_prefix = "10.91.162", .daemon_json = std::string(kForwardSettings)});
  ASSERT_TRUE(c.started()) << c.start_error();
  ASSERT_EQ(pair_all(c), "") << c.logs();
  constexpr int kCount = 80;
  const struct {
    std::string id;
    std::size_t killed;
  } cases[] = {{"qkilla", 0}, {"qkillb", 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(c[k.killed].name() + " killed");
    queue_after_a_stop(c, 0, 1, k.id, kCount);

    auto on_beta = c[1].background({"ready", k.id}, k.id + "-b");
    ASSERT_TRUE(on_beta->wait_err("READY:" + k.id + "\n")) << on_beta->err();
    // The first one arrived: alpha's daemon is sending them on.
    ASSERT_TRUE(on_beta->wait_out(numbered_body(k.id, 1), 60s)) << on_beta->out() << c.logs();
    ASSERT_TRUE(c[k.killed].kill_broker());
    const std::size_t left_at_kill = undelivered_rows(c[0], k.id);
    EXPECT_GT(left_at_kill, 0u) << "the forward ended before the kill";
    auto started = c[k.killed].start();
    ASSERT_TRUE(started.exited_with(0)) << started.describe();

    ASSERT_TRUE(on_beta->wait_out(numbered_body(k.id, kCount), 120s)) << on_beta->out() << c.logs();
    ASSERT_TRUE(testing::eventually([&] { return undelivered_rows(c[0], k.id) == 0; }, 30s)) << c[0].log();
    expect_each_once_in_order(*on_beta, k.id, kCount);
    on_beta->kill();
  }
}

}  // namespace
}  // namespace kyt::e2e
