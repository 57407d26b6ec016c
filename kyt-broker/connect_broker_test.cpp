/*
 * Exercises session lookup, liveness checks and ending by endpoint id against a running broker,
 * plus the error from connecting when nobody serves. Sessions are spawned through one client while
 * a second connection does the lookups, so results come from the broker's own list and not from
 * the spawning client's state.
 */
#include "kyt-ipc/connect_broker.h"

#include <gtest/gtest.h>

#include "kyt-broker/broker_test_support.h"

namespace kyt::daemon::testing {
namespace {

using SessionLookup = BrokerFixture;

TEST_F(SessionLookup, FindsTheEndpointByExactIdOnly) {
  auto ctl = client();
  auto bare = ctl.spawn("cat");
  auto a = ctl.spawn("cat", {}, "alpha");
  auto b = ctl.spawn("cat", {}, "beta");
  // Two live sessions share the id "beta", and the lookup below must give the first one spawned.
  auto b2 = ctl.spawn("cat", {}, "beta");
  ASSERT_TRUE(bare && a && b && b2);
  auto c = BrokerClient::connect(broker_->socket_name);
  ASSERT_TRUE(c);
  auto found = find_endpoint_session(*c, "beta");
  // The outer result says whether the broker could be asked, the inner optional whether a session
  // matched, so "not found" is still a success.
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::optional<std::uint64_t>(b->session_id));
  found = find_endpoint_session(*c, "Beta");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::nullopt);
  // A session without an endpoint is not found by an empty id.
  found = find_endpoint_session(*c, "");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_TRUE(endpoint_has_live_session(*c, "alpha"));
  EXPECT_FALSE(endpoint_has_live_session(*c, "gamma"));
}

// Ending an endpoint's session returns once the broker no longer lists it,
// and leaves every other session running.
TEST_F(SessionLookup, EndingAnEndpointsSessionWaitsUntilItIsGoneAndSparesTheOthers) {
  auto ctl = client();
  auto a = ctl.spawn("cat", {}, "alpha");
  auto b = ctl.spawn("cat", {}, "beta");
  ASSERT_TRUE(a && b);
  auto c = BrokerClient::connect(broker_->socket_name);
  ASSERT_TRUE(c);
  auto ended = end_endpoint_session(*c, "alpha");
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(endpoint_has_live_session(*c, "alpha"));
  EXPECT_TRUE(endpoint_has_live_session(*c, "beta"));
  // Ending an id with no session is a success carrying false, so repeating the call is harmless.
  ended = end_endpoint_session(*c, "alpha");
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_FALSE(*ended) << "nothing left to end";
}

TEST(ConnectBroker, NobodyServingIsAConnectError) {
  kyt::testing::KytEnv env;
  auto scope = env.enter();
  auto c = connect_broker();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message.starts_with("broker connect: ")) << c.error().message;
}

}  // namespace
}  // namespace kyt::daemon::testing
