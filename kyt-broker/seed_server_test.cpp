#include "kyt-broker/seed_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kyt-ipc/seed_client.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_socket_names.h"
#include "test-support/kyt_env.h"

namespace kyt::daemon {
namespace {

using proto::Envelope;
using proto::IpcErrc;
using proto::Seed;

// A seed server on the seed socket of a temporary data home, its accept
// loop on a thread of the test.
class SeedServerTest : public kyt::testing::KytTest {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    if (server_) server_->request_stop();
    if (loop_.joinable()) loop_.join();
  }

  SocketAddr addr() const { return {kyt.runtime_dir(), proto::socket_names_for(kyt.kyt_home()).seed}; }

  void start() {
    auto bound = SeedServer::bind(addr(), std::make_shared<SeedMap>(), [this] {
      if (during_stop_) during_stop_();
      ++on_stop_calls_;
    });
    ASSERT_TRUE(bound) << bound.error().message;
    server_ = std::move(*bound);
    loop_ = std::thread([this] { served_ = server_->serve(); });
  }

  // Waits for the accept loop to return and hands back its result.
  proto::IpcResult<void> join() {
    loop_.join();
    server_.reset();
    return served_;
  }

  // A connection that has sent its hello.
  platform::LocalStream client() {
    auto conn = addr().connect_ipc();
    EXPECT_TRUE(conn) << conn.error().message;
    return std::move(*conn);
  }

  static void send(platform::LocalStream& conn, std::string_view kind, json::Value payload = {}) {
    auto sent = proto::write_ipc_frame(conn, Envelope::make(std::string(kind), std::move(payload)));
    ASSERT_TRUE(sent) << sent.error().message;
  }
  static void send_raw(platform::LocalStream& conn, std::string_view body) {
    ASSERT_TRUE(proto::write_frame_body(conn, body));
  }
  // The body of the next reply frame, or "<closed>" when the connection ends
  // (a reset, when the server closed with a request of ours unread).
  static std::string reply(platform::LocalStream& conn) {
    auto body = proto::read_frame_body(conn);
    if (!body) {
      const bool closed = body.error().kind == IpcErrc::UnexpectedEof || body.error().os_error == ECONNRESET;
      return closed ? "<closed>" : body.error().message;
    }
    return *body;
  }

  std::unique_ptr<SeedServer> server_;
  std::thread loop_;
  proto::IpcResult<void> served_;
  std::atomic<int> on_stop_calls_{0};
  // Run inside on_stop, before it is counted.
  std::function<void()> during_stop_;
};

constexpr std::string_view kPong = R"({"protocol_version":1,"kind":"pong","payload":null})";
constexpr std::string_view kNoSeed = R"({"protocol_version":1,"kind":"seed_result","payload":{}})";

// The seed taken from `pid`; fails the test when the take fails.
std::optional<Seed> take(const SocketAddr& addr, std::uint32_t pid) {
  auto taken = seed_take(addr, pid);
  EXPECT_TRUE(taken) << taken.error().message;
  return taken ? *taken : std::nullopt;
}

std::string seed_result(std::string_view seed_json) {
  return R"({"protocol_version":1,"kind":"seed_result","payload":{"seed":)" + std::string(seed_json) + "}}";
}

TEST_F(SeedServerTest, RequestsOnOneConnectionAreAnsweredInOrder) {
  auto conn = client();
  send(conn, "ping");
  EXPECT_EQ(reply(conn), kPong);
  // The request's version and payload are not examined.
  send_raw(conn, R"({"protocol_version":7,"kind":"ping","payload":{"x":1}})");
  EXPECT_EQ(reply(conn), kPong);

  const std::string with_cwd = R"({"parent_pid":42,"session_id":"s1","cwd":"/w/p","created":"1700000000"})";
  send_raw(conn, R"({"protocol_version":1,"kind":"seed_put","payload":)" + with_cwd + "}");
  EXPECT_EQ(reply(conn), seed_result(with_cwd));
  // Without cwd the echo has no cwd key; a null cwd reads as none.
  send_raw(conn, R"({"protocol_version":1,"kind":"seed_put","payload":{"parent_pid":43,"session_id":"s2",)"
                 R"("cwd":null,"created":"5"}})");
  EXPECT_EQ(reply(conn), seed_result(R"({"parent_pid":43,"session_id":"s2","created":"5"})"));

  // Unknown kinds (compared exactly) get no reply; the next request is served.
  send(conn, "PING");
  send(conn, "seed-take", json::Value(json::Object{{"parent_pid", 42}}));
  send(conn, "ping");
  EXPECT_EQ(reply(conn), kPong);

  send(conn, "seed_take", json::Value(json::Object{{"parent_pid", 42}}));
  EXPECT_EQ(reply(conn), seed_result(with_cwd));
  send(conn, "seed_take", json::Value(json::Object{{"parent_pid", 42}}));
  EXPECT_EQ(reply(conn), kNoSeed);
  send(conn, "seed_take", json::Value(json::Object{{"parent_pid", 43}}));
  EXPECT_EQ(reply(conn), seed_result(R"({"parent_pid":43,"session_id":"s2","created":"5"})"));
}

TEST_F(SeedServerTest, ALaterPutReplacesAndEachSeedIsTakenOnce) {
  ASSERT_TRUE(seed_put(addr(), Seed{7, "first", "/a", "1"}));
  ASSERT_TRUE(seed_put(addr(), Seed{8, "other", std::nullopt, "1"}));
  ASSERT_TRUE(seed_put(addr(), Seed{7, "second", std::nullopt, "2"}));

  EXPECT_EQ(take(addr(), 7), (Seed{7, "second", std::nullopt, "2"}));
  EXPECT_EQ(take(addr(), 7), std::optional<Seed>());
  EXPECT_EQ(take(addr(), 8), std::optional<Seed>(Seed{8, "other", std::nullopt, "1"}));
  EXPECT_EQ(take(addr(), 4294967295u), std::optional<Seed>());
}

TEST_F(SeedServerTest, ConcurrentTakersOfOneSeedGetItOnce) {
  constexpr int kSeeds = 20;
  constexpr int kTakersPerSeed = 3;
  for (std::uint32_t pid = 1; pid <= kSeeds; ++pid) {
    ASSERT_TRUE(seed_put(addr(), Seed{pid, "s" + std::to_string(pid), std::nullopt, "0"}));
  }
  std::atomic<int> failures{0};
  std::mutex mutex;
  std::multiset<std::string> sessions;
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakersPerSeed; ++t) {
    takers.emplace_back([&] {
      for (std::uint32_t pid = 1; pid <= kSeeds; ++pid) {
        auto taken = seed_take(addr(), pid);
        if (!taken) {
          ++failures;
        } else if (*taken) {
          std::lock_guard lock(mutex);
          sessions.insert((*taken)->session_id);
        }
      }
    });
  }
  for (auto& t : takers) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(sessions.size(), std::size_t{kSeeds});
  for (std::uint32_t pid = 1; pid <= kSeeds; ++pid) EXPECT_EQ(sessions.count("s" + std::to_string(pid)), 1u);
}

TEST_F(SeedServerTest, BadPayloadsCloseTheConnectionAndLeaveTheMapAlone) {
  ASSERT_TRUE(seed_put(addr(), Seed{9, "kept", std::nullopt, "0"}));
  const std::vector<std::string> bad = {
      R"({"protocol_version":1,"kind":"seed_put","payload":{"parent_pid":-1,"session_id":"x","created":"0"}})",
      R"({"protocol_version":1,"kind":"seed_put","payload":{"parent_pid":4294967296,"session_id":"x","created":"0"}})",
      R"({"protocol_version":1,"kind":"seed_put","payload":{"parent_pid":9,"created":"0"}})",
      R"({"protocol_version":1,"kind":"seed_put","payload":{"parent_pid":"9","session_id":"x","created":"0"}})",
      R"({"protocol_version":1,"kind":"seed_put","payload":null})",
      R"({"protocol_version":1,"kind":"seed_take","payload":{}})",
      R"({"protocol_version":1,"kind":"seed_take","payload":{"parent_pid":-9}})",
      R"({"protocol_version":1,"kind":"seed_take"})",
      R"({"protocol_version":1,"kind":"ping")",  // not JSON
  };
  for (const std::string& body : bad) {
    auto conn = client();
    send_raw(conn, body);
    EXPECT_EQ(reply(conn), "<closed>") << body;
  }
  EXPECT_EQ(take(addr(), 9), std::optional<Seed>(Seed{9, "kept", std::nullopt, "0"}));

  // A client whose put is refused sees the connection end.
  auto conn = client();
  send_raw(conn, bad[2]);
  auto put = proto::read_ipc_frame(conn);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, IpcErrc::UnexpectedEof);
}

TEST_F(SeedServerTest, ConnectionsWithoutAProperHelloAreClosedUnanswered) {
  struct Case {
    std::string_view name;
    std::string first_frame;
  };
  const std::vector<Case> cases = {
      {"request before hello", R"({"protocol_version":1,"kind":"ping","payload":null})"},
      {"role broker", R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})"},
      {"version 0", R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})"},
      {"no role", R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1}})"},
  };
  for (const Case& c : cases) {
    auto conn = addr().connect();
    ASSERT_TRUE(conn);
    send_raw(*conn, c.first_frame);
    // The ping after the refused hello is never answered; the server may
    // have closed already, and then writing it fails (broken pipe).
    (void)proto::write_ipc_frame(*conn, Envelope::make("ping"));
    EXPECT_EQ(reply(*conn), "<closed>") << c.name;
  }
  // A later hello of version 2 is accepted.
  auto conn = addr().connect();
  ASSERT_TRUE(conn);
  send_raw(*conn, R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":2,"role":"brain"}})");
  send(*conn, "ping");
  EXPECT_EQ(reply(*conn), kPong);
}

TEST_F(SeedServerTest, StopIsAcknowledgedThenTheServerReturnsAndTheNameIsFree) {
  ASSERT_TRUE(seed_put(addr(), Seed{5, "before", std::nullopt, "0"}));
  auto idle = client();  // an open connection does not keep the server up

  auto conn = client();
  send(conn, "stop");
  EXPECT_EQ(reply(conn), R"({"protocol_version":1,"kind":"stopping","payload":null})");
  EXPECT_EQ(reply(conn), "<closed>");
  auto served = join();
  EXPECT_TRUE(served) << served.error().message;
  EXPECT_EQ(on_stop_calls_.load(), 1);

  // Nobody serves the name any more: a ping fails at once as not found.
  auto ping = seed_ping(addr());
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().kind, IpcErrc::NotFound);

  // A new daemon binds the same name and starts with an empty map.
  start();
  EXPECT_TRUE(seed_ping(addr()));
  EXPECT_EQ(take(addr(), 5), std::optional<Seed>());
}

TEST_F(SeedServerTest, StopDaemonSucceedsOnceTheServerIsGone) {
  auto stopped = stop_daemon(addr());
  EXPECT_TRUE(stopped) << stopped.error().message;
  EXPECT_TRUE(join());
  EXPECT_EQ(on_stop_calls_.load(), 1);
  // Nobody to stop now: the connect error is passed on.
  auto again = stop_daemon(addr());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IpcErrc::NotFound);
}

// The stop work (the daemon ending its children) runs while the server still
// answers, and the server ends only once it is done: a client that sees the
// server gone knows the work was done.
TEST_F(SeedServerTest, TheServerAnswersUntilItsStopWorkIsDone) {
  for (const bool by_client : {true, false}) {
    SCOPED_TRACE(by_client ? "a stop request" : "request_stop");
    std::atomic<bool> answered{false};
    during_stop_ = [&] { answered = static_cast<bool>(seed_ping(addr())); };
    if (by_client) {
      auto conn = client();
      send(conn, "stop");
      EXPECT_EQ(reply(conn), R"({"protocol_version":1,"kind":"stopping","payload":null})");
    } else {
      EXPECT_TRUE(server_->request_stop());
    }
    EXPECT_TRUE(join());
    EXPECT_TRUE(answered.load());
    EXPECT_EQ(on_stop_calls_.exchange(0), 1);
    during_stop_ = {};
    start();
  }
}

TEST_F(SeedServerTest, RequestStopEndsTheLoopWithoutAClient) {
  EXPECT_TRUE(server_->request_stop());
  EXPECT_FALSE(server_->request_stop());
  EXPECT_TRUE(join());
  EXPECT_EQ(on_stop_calls_.load(), 1);
}

TEST_F(SeedServerTest, ASecondServerCannotTakeALiveName) {
  auto second = SeedServer::bind(addr(), std::make_shared<SeedMap>());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IpcErrc::PermissionDenied);
  EXPECT_TRUE(seed_ping(addr()));
}

}  // namespace
}  // namespace kyt::daemon
