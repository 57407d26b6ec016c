// The broker client against the real broker over its real socket.
#include <gtest/gtest.h>

#include <string>

#include "kyt-broker/broker_test_support.h"
#include "kyt-ipc/broker_client.h"

namespace kyt::daemon {
namespace {

// The braces build the vector from the iterator pair, so the text is copied byte for byte with no
// terminating zero.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Gives each test its own KYT home and a broker started in it. Members are built in declaration
// order, so env_ must stay above scope_, which is made from it, and state_ is destroyed before
// both.
class BrokerClientWithBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = testing::start_test_broker(env_.kyt_home() / "daemon-effects.log");
    ASSERT_TRUE(state_);
  }
  kyt::testing::KytEnv env_;
  kyt::testing::ScopedEnv scope_ = env_.enter();
  std::shared_ptr<BrokerState> state_;
};

TEST_F(BrokerClientWithBroker, SpawnsCatTypesIntoItAndSeesItExit) {
  auto client = BrokerClient::connect(state_->socket_name);
  ASSERT_TRUE(client) << client.error().message;
  proto::SpawnReq spawn;
  spawn.program = "cat";
  spawn.rows = 24;
  spawn.cols = 80;
  spawn.endpoint = "catter";
  auto spawned = client->spawn(spawn);
  ASSERT_TRUE(spawned) << spawned.error().message;
  EXPECT_EQ(client->active_session(), spawned->session_id);

  auto listed = client->sessions();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].endpoint, "catter");

  // The tag's id 1 is what the applied event below is matched by.
  ASSERT_TRUE(client->input(bytes("hello kyt\n"), OpTag{1, proto::Minter::Cli}, true));
  std::string seen;
  bool acked = false;
  // Output and acknowledgement may come in either order, and the text may be split over several
  // frames, so the loop gathers output until it has seen both.
  while (seen.find("hello kyt") == std::string::npos || !acked) {
    auto event = client->read_event();
    ASSERT_TRUE(event) << event.error().message << " (output so far: " << seen << ")";
    if (auto* out = std::get_if<OutputFrame>(&*event)) seen.append(out->data.begin(), out->data.end());
    if (auto* applied = std::get_if<proto::AppliedEvent>(&*event)) {
      EXPECT_EQ(applied->op_id, 1u);
      EXPECT_TRUE(applied->applied_now);
      acked = true;
    }
  }

  // The earlier line ended with a line feed, so the terminal takes this control byte at the start
  // of a line, which reads as end of file.
  ASSERT_TRUE(client->input(bytes("\x04"), std::nullopt, false));  // end of input: cat exits
  for (;;) {
    auto event = client->read_event();
    ASSERT_TRUE(event) << event.error().message;
    if (auto* exit = std::get_if<proto::ExitEvent>(&*event)) {
      EXPECT_EQ(exit->session_id, spawned->session_id);
      EXPECT_EQ(exit->code, 0);
      break;
    }
  }
}

TEST_F(BrokerClientWithBroker, NetStatusAndTheRestartFlag) {
  auto client = BrokerClient::connect_with_reader(state_->socket_name, std::chrono::seconds(10));
  ASSERT_TRUE(client) << client.error().message;
  auto status = client->net_status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(status->enabled);  // a broker without a network still answers

  auto before = client->brain_restart();
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_FALSE(*before);  // no supervisor flag stored yet

  // The test keeps its own reference to the flag, so it can check that the request really set it,
  // not just that the reply says so.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(state_->set_brain_restart_flag(flag));
  auto after = client->brain_restart();
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(*after);
  EXPECT_TRUE(flag->load());

  // Passes whether the refusal comes as an error or as a reply whose ok is false.
  auto unknown = client->pair_join({"nowhere", "123456", std::nullopt});
  EXPECT_FALSE(unknown && unknown->ok);  // the net-less broker refuses pairing
}

}  // namespace
}  // namespace kyt::daemon
