// The shared broker connection against a real broker: kept across uses,
// made anew after a failed exchange.
#include "kyt-brain/kept_broker_connection.h"

#include <gtest/gtest.h>

#include "kyt-broker/broker_test_support.h"

namespace kyt::brain {
namespace {

using daemon::testing::BrokerFixture;

class KeptBrokerConnectionTest : public BrokerFixture {};

TEST_F(KeptBrokerConnectionTest, OneConnectionServesEveryUseUntilAnExchangeFails) {
  KeptBrokerConnection kept(broker_->socket_name);
  // A mark on the client shows whether the next use gets the same one.
  const auto mark_and_read = [&](bool keep) {
    std::optional<std::uint64_t> before;
    EXPECT_TRUE(kept.use([&](daemon::BrokerClient& client) {
      before = client.active_session();
      client.set_active_session(7);
      return client.sessions().has_value() && keep;
    }));
    return before;
  };
  EXPECT_EQ(mark_and_read(true), std::nullopt);  // made on first use
  EXPECT_EQ(mark_and_read(false), std::optional<std::uint64_t>(7));  // kept
  EXPECT_EQ(mark_and_read(true), std::nullopt);  // dropped after the failure, made anew

  KeptBrokerConnection nobody("kyt-test-no-such-broker.sock");
  bool ran = false;
  EXPECT_FALSE(nobody.use([&](daemon::BrokerClient&) { return ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kyt::brain
