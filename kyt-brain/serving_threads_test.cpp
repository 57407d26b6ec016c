// Kept serving connections against a real broker, each connection served
// over a socket pair whose broker end the test can close (the broker going
// away); and kept serving threads taking jobs until they are all busy.
#include "kyt-brain/serving_threads.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "kyt-broker/broker_test_support.h"
#include "kyt-proto/ipc_handshake.h"

namespace kyt::brain {
namespace {

using namespace std::chrono_literals;
using daemon::testing::BrokerFixture;

class ServingConnectionTest : public BrokerFixture {
 protected:
  // A connection served by the test broker; its broker end is kept in
  // `broker_ends_` to be closed at will.
  ServingConnection::Connect connect() {
    return [this]() -> daemon::BrokerResult<daemon::BrokerClient> {
      auto pair = platform::local_stream_pair();
      EXPECT_TRUE(pair);
      auto broker_end = pair->second.try_clone();
      EXPECT_TRUE(broker_end);
      broker_ends_.push_back(std::move(*broker_end));
      std::thread(daemon::dispatch_broker_ops, broker_, std::move(pair->second)).detach();
      EXPECT_TRUE(proto::send_hello(pair->first, proto::Role::Brain));
      return daemon::BrokerClient::over_stream(std::move(pair->first), 5s, 32);
    };
  }

  std::vector<platform::LocalStream> broker_ends_;
};

TEST_F(ServingConnectionTest, KeptUntilUnfitSpentOrItsBrokerWentAway) {
  ServingConnection kept(connect(), 3, 2s);
  auto take = [&] {
    auto client = kept.take();
    EXPECT_TRUE(client) << (client ? "" : client.error().message);
    return client ? *client : nullptr;
  };
  daemon::BrokerClient* first = take();
  ASSERT_NE(first, nullptr);
  // A stream may leave an error behind (a send refused): the next stream
  // still gets the connection, and its first request is not answered with
  // the stale error.
  (void)first->net_stream_send(99, {}, std::nullopt, true);
  kept.release(true);
  EXPECT_EQ(take(), first);
  EXPECT_EQ(broker_ends_.size(), 1u);
  EXPECT_TRUE(first->net_status());
  kept.release(true);
  // The third stream is this connection's last.
  EXPECT_EQ(take(), first);
  kept.release(true);
  ASSERT_NE(take(), nullptr);
  EXPECT_EQ(broker_ends_.size(), 2u);
  // A stream that left the connection unfit closes it.
  kept.release(false);
  ASSERT_NE(take(), nullptr);
  EXPECT_EQ(broker_ends_.size(), 3u);
  kept.release(true);
  // The broker's end goes away: the round trip notices, a new connection
  // serves the next stream.
  broker_ends_.back().shutdown();
  daemon::BrokerClient* after = take();
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(broker_ends_.size(), 4u);
  EXPECT_TRUE(after->net_status());
}

TEST(ServingThreads, KeptThreadsTakeJobsWhileIdleAndSayWhenAllAreBusy) {
  std::atomic<int> started{0};
  std::atomic<bool> refuse{false};
  ServingThreads::Setup setup;
  setup.max_threads = 2;
  setup.connect = [] { return std::unexpected(daemon::BrokerError{}); };  // the jobs never take one
  setup.start_thread = [&](std::function<void()> body) {
    if (refuse) return false;
    ++started;
    std::thread(std::move(body)).detach();
    return true;
  };
  ServingThreads threads(setup);
  // Jobs that hold their thread until let go, saying which connection
  // object (one per kept thread) each ran with.
  std::mutex mutex;
  std::map<int, ServingConnection*> ran;  // by job
  std::vector<std::promise<void>> gates(4);
  auto job = [&](int n) {
    return [&, n](ServingConnection& connection) {
      {
        std::lock_guard lock(mutex);
        ran[n] = &connection;
      }
      gates[static_cast<std::size_t>(n)].get_future().wait();
    };
  };
  auto ran_count = [&] {
    std::lock_guard lock(mutex);
    return ran.size();
  };
  EXPECT_EQ(threads.hand(job(0)), ServingThreads::Handed::Taken);
  EXPECT_EQ(threads.hand(job(1)), ServingThreads::Handed::Taken);
  EXPECT_EQ(threads.hand(job(2)), ServingThreads::Handed::Busy);
  ASSERT_TRUE(kyt::testing::eventually([&] { return ran_count() == 2; }));
  // A thread let go takes the next job, on the connection it kept.
  gates[0].set_value();
  ASSERT_TRUE(kyt::testing::eventually([&] { return threads.hand(job(3)) == ServingThreads::Handed::Taken; }));
  ASSERT_TRUE(kyt::testing::eventually([&] { return ran_count() == 3; }));
  EXPECT_EQ(ran[3], ran[0]);  // the two kept threads start in either order
  EXPECT_EQ(started.load(), 2);
  gates[1].set_value();
  gates[3].set_value();
  gates[2].set_value();
}

TEST(ServingThreads, AThreadTheSystemRefusesIsReportedAndAnIdleOneEnds) {
  std::atomic<bool> refuse{true};
  std::atomic<int> ended{0};
  ServingThreads::Setup setup;
  setup.max_threads = 1;
  setup.idle_end = 50ms;
  setup.connect = [] { return std::unexpected(daemon::BrokerError{}); };
  setup.start_thread = [&](std::function<void()> body) {
    if (refuse) return false;
    std::thread([body = std::move(body), &ended] {
      body();
      ++ended;
    }).detach();
    return true;
  };
  ServingThreads threads(setup);
  bool ran = false;
  EXPECT_EQ(threads.hand([&](ServingConnection&) { ran = true; }), ServingThreads::Handed::Refused);
  EXPECT_FALSE(ran);
  refuse = false;
  std::atomic<int> runs{0};
  EXPECT_EQ(threads.hand([&](ServingConnection&) { ++runs; }), ServingThreads::Handed::Taken);
  // Idle past its bound, the thread ends; the next job starts another.
  ASSERT_TRUE(kyt::testing::eventually([&] { return ended.load() == 1; }));
  EXPECT_EQ(threads.hand([&](ServingConnection&) { ++runs; }), ServingThreads::Handed::Taken);
  ASSERT_TRUE(kyt::testing::eventually([&] { return runs.load() == 2 && ended.load() == 2; }));
}

}  // namespace
}  // namespace kyt::brain
