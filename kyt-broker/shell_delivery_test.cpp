#include "kyt-delivery/shell_delivery.h"

#include <gtest/gtest.h>

#include <future>

#include "kyt-broker/broker_test_support.h"
#include "kyt-store/spool.h"

namespace kyt::daemon::testing {
namespace {

class ShellDeliveryTest : public BrokerFixture {
 protected:
  std::filesystem::path root() const { return world_->kyt_home() / "ulk"; }
  std::filesystem::path folder() const { return store::shell_dir(root(), "owner1", "sh1"); }
  void spool(std::string_view body) { ASSERT_TRUE(store::Spool::enqueue_default(folder(), "", body)); }
  std::size_t pending() {
    auto rows = store::Spool::pending_rows(folder());
    return rows ? rows->size() : 999;
  }
  std::uint64_t host_shell(TestBrokerClient& c) {
    auto spawned = c.spawn("cat", {}, "owner1/shells/sh1");
    EXPECT_TRUE(spawned);
    return spawned ? spawned->session_id : 0;
  }
  // The shell hosted (as `cat`, its terminal echoing) with `viewer`
  // subscribed to its output from the start.
  void host_shell_watched(TestBrokerClient& ctl, TestBrokerClient& viewer) {
    const auto id = host_shell(ctl);
    ASSERT_TRUE(viewer.send_record("subscribe", proto::SubscribeReq{id, 0, proto::AttachIntent::Viewer, std::nullopt}));
  }
  // Reads the viewer's output until the terminal's echo of `row` and cat's
  // copy of it have both come.
  static std::string read_until_typed(TestBrokerClient& viewer, const std::string& row) {
    return read_output_until(viewer,
                             [&](const std::string& text) { return text.find(row + "\r\n" + row) != std::string::npos; });
  }
};

TEST_F(ShellDeliveryTest, EmptySpoolAndMissingSession) {
  std::filesystem::create_directories(folder());
  EXPECT_EQ(deliver_shell_spool("no-such-broker.sock", root(), "owner1", "sh1"), 0u);
  spool("s1");
  EXPECT_EQ(deliver_shell_spool(broker_->socket_name, root(), "owner1", "sh1"),
            std::unexpected(std::string("no broker session for owner1/shells/sh1 (shell offline?)")));
  EXPECT_EQ(pending(), 1u);
  std::filesystem::remove_all(folder());
}

TEST_F(ShellDeliveryTest, RowsAreTypedInOrderAndMarkedDelivered) {
  auto ctl = client();
  auto viewer = client();
  ASSERT_NO_FATAL_FAILURE(host_shell_watched(ctl, viewer));
  for (auto body : {"row-one", "row-two", "row-three"}) spool(body);
  auto delivered = deliver_shell_spool(broker_->socket_name, root(), "owner1", "sh1");
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(*delivered, 3u);
  EXPECT_EQ(pending(), 0u);
  const std::string seen = read_until_typed(viewer, "row-three");
  EXPECT_LT(seen.find("row-one"), seen.find("row-two"));
  EXPECT_LT(seen.find("row-two"), seen.find("row-three"));
}

// A program whose terminal echoes what it is typed has written output
// before every delivery after the first; each delivery still types its row
// (none waits on the session's output to confirm its input).
TEST_F(ShellDeliveryTest, DeliveriesAfterTheProgramWroteOutputStillTypeTheirRows) {
  auto ctl = client();
  auto viewer = client();
  ASSERT_NO_FATAL_FAILURE(host_shell_watched(ctl, viewer));
  for (int round = 1; round <= 5; ++round) {
    const std::string body = "round-" + std::to_string(round);
    spool(body);
    auto delivered = deliver_shell_spool(broker_->socket_name, root(), "owner1", "sh1");
    ASSERT_TRUE(delivered) << "round " << round << ": " << delivered.error();
    EXPECT_EQ(*delivered, 1u);
    // Typed before the next round.
    read_until_typed(viewer, body);
  }
  EXPECT_EQ(pending(), 0u);
}

TEST_F(ShellDeliveryTest, TwoDeliveriesAtOnceTypeEachRowOnce) {
  auto ctl = client();
  host_shell(ctl);
  for (auto body : {"a", "b", "c"}) spool(body);
  auto run = [&] { return deliver_shell_spool(broker_->socket_name, root(), "owner1", "sh1"); };
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  auto one = first.get();
  auto two = second.get();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one + *two, 3u);
  EXPECT_EQ(pending(), 0u);
}

// A delivery that found its command's row typed by another one says so,
// not that nothing was sent.
TEST(StdinDeliveryText, ARowTypedByAnotherDeliveryReadsAsTyped) {
  EXPECT_EQ(stdin_delivery_text(2), "2 frame(s) via stdin");
  EXPECT_EQ(stdin_delivery_text(1), "1 frame(s) via stdin");
  EXPECT_EQ(stdin_delivery_text(0), "its frame already typed via stdin");
}

}  // namespace
}  // namespace kyt::daemon::testing
