#include "kyt-ipc/seed_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "test-support/kyt_env.h"

namespace kyt::daemon {
namespace {

using proto::Envelope;
using proto::IpcErrc;

// A stand-in for a misbehaving daemon: every connection's one request is
// answered with the frame body that `answer` gives for its kind (nothing
// when it gives an empty text).
class FakeSeedSocket {
 public:
  using Answer = std::function<std::string(const std::string& kind)>;

  FakeSeedSocket(const kyt::testing::KytEnv& env, Answer answer)
      : addr_(env.runtime_dir(), "kyt-daemon-seed-fake.sock"), answer_(std::move(answer)) {
    auto listener = addr_.listen();
    EXPECT_TRUE(listener);
    listener_.emplace(std::move(*listener));
    loop_ = std::thread([this] { run(); });
  }
  ~FakeSeedSocket() {
    done_ = true;
    (void)addr_.connect();
    loop_.join();
  }

  const SocketAddr& addr() const { return addr_; }

 private:
  void run() {
    while (!done_) {
      auto conn = listener_->accept();
      if (!conn || done_) return;
      if (!proto::read_hello(*conn, proto::Role::Brain)) continue;
      auto request = proto::read_ipc_frame(*conn);
      if (!request) continue;
      const std::string body = answer_(request->kind);
      if (!body.empty()) (void)proto::write_frame_body(*conn, body);
    }
  }

  SocketAddr addr_;
  Answer answer_;
  std::optional<platform::LocalListener> listener_;
  std::atomic<bool> done_{false};
  std::thread loop_;
};

std::string seed_frame(std::string_view kind, std::string_view payload = "null") {
  return R"({"protocol_version":1,"kind":")" + std::string(kind) + R"(","payload":)" + std::string(payload) + "}";
}

class SeedClientTest : public kyt::testing::KytTest {};

TEST_F(SeedClientTest, ReplyKindsAreCheckedOnlyWhereTheClientNeedsThem) {
  FakeSeedSocket fake(kyt, [](const std::string& kind) {
    if (kind == "ping") return seed_frame("pang");
    if (kind == "seed_put") return seed_frame("whatever");
    if (kind == "seed_take")
      return seed_frame("not_a_result", R"({"seed":{"parent_pid":3,"session_id":"s","created":"0"}})");
    return seed_frame("nope");
  });
  auto ping = seed_ping(fake.addr());
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().kind, IpcErrc::InvalidData);
  EXPECT_EQ(ping.error().message, "expected pong");

  EXPECT_TRUE(seed_put(fake.addr(), proto::Seed{3, "s", std::nullopt, "0"}));

  auto taken = seed_take(fake.addr(), 3);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(*taken, (proto::Seed{3, "s", std::nullopt, "0"}));

  auto stop = stop_daemon(fake.addr());
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().kind, IpcErrc::InvalidData);
  EXPECT_EQ(stop.error().message, "expected stopping ack");
}

TEST_F(SeedClientTest, UnreadableOrMissingRepliesAreErrors) {
  FakeSeedSocket fake(kyt, [](const std::string& kind) -> std::string {
    if (kind == "seed_take") return seed_frame("seed_result", R"({"seed":{"parent_pid":-3}})");
    return {};  // the connection is closed unanswered
  });
  auto taken = seed_take(fake.addr(), 3);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, IpcErrc::InvalidData);

  auto put = seed_put(fake.addr(), proto::Seed{3, "s", std::nullopt, "0"});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, IpcErrc::UnexpectedEof);
  auto ping = seed_ping(fake.addr());
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().kind, IpcErrc::UnexpectedEof);
}

TEST_F(SeedClientTest, ADaemonThatKeepsAnsweringAfterStoppingFailsTheStopBarrier) {
  FakeSeedSocket fake(
      kyt, [](const std::string& kind) { return kind == "stop" ? seed_frame("stopping") : seed_frame("pong"); });
  // A clock that jumps a second per reading passes the barrier after a few
  // pings without the test waiting for it.
  auto fake_now = std::make_shared<std::chrono::steady_clock::time_point>();
  StopBounds bounds;
  bounds.now = [fake_now] { return *fake_now += std::chrono::seconds(1); };
  bounds.ping_gap = std::chrono::milliseconds(0);
  auto stop = stop_daemon(fake.addr(), bounds);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().kind, IpcErrc::TimedOut);
  EXPECT_EQ(stop.error().message, "daemon acked stopping but kept answering past the stop barrier");
}

TEST_F(SeedClientTest, APingThatFailsOtherThanByTimingOutEndsTheStop) {
  // After "stopping" every ping gets a wrong answer: the daemon is taken as
  // gone, because only pong and time-outs count as still answering.
  FakeSeedSocket fake(
      kyt, [](const std::string& kind) { return kind == "stop" ? seed_frame("stopping") : seed_frame("not-pong"); });
  EXPECT_TRUE(stop_daemon(fake.addr()));
}

// A listening socket at `path` made by hand (no name lock): its descriptor.
int listen_at(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&un), sizeof un) != 0 || ::listen(fd, 64) != 0) return -1;
  return fd;
}

// Answers the one request of the connection `client` as a seed socket:
// "stopping" to "stop", "pong" to the rest. Its kind.
std::string answer_seed_request(int client) {
  platform::LocalStream conn(client);
  if (!proto::read_hello(conn, proto::Role::Brain)) return {};
  auto request = proto::read_ipc_frame(conn);
  if (!request) return {};
  (void)proto::write_frame_body(conn, seed_frame(request->kind == "stop" ? "stopping" : "pong"));
  return request->kind;
}

// A daemon started after the stop (a command that needed one launched it)
// takes the seed socket's name over as the stopped one ends: its answers
// are not the stopped daemon's, so the stop ends once that one is gone
// rather than fail the stop barrier.
TEST_F(SeedClientTest, AnswersOfADaemonStartedSinceDoNotKeepTheStopWaiting) {
  const std::filesystem::path path = kyt.runtime_dir() / "kyt-daemon-seed-fake.sock";
  const SocketAddr addr(kyt.runtime_dir(), path.filename().string());
  int ready[2], acked[2], taken_over[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(acked), 0);
  ASSERT_EQ(::pipe(taken_over), 0);
  const pid_t stopped = ::fork();
  if (stopped == 0) {
    // The stopped daemon answers until the name is taken over, then the
    // connections it still has, and ends.
    const int fd = listen_at(path);
    (void)!::write(ready[1], "R", 1);
    pollfd looks[2] = {{fd, POLLIN, 0}, {taken_over[0], POLLIN, 0}};
    while (::poll(looks, 2, -1) >= 0 && (looks[1].revents & POLLIN) == 0) {
      if ((looks[0].revents & POLLIN) != 0) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0 && answer_seed_request(client) == "stop") (void)!::write(acked[1], "A", 1);
      }
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    for (int client; (client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ::fcntl(client, F_SETFL, 0);
      answer_seed_request(client);
    }
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  StopBounds bounds;
  bounds.barrier = std::chrono::seconds(2);
  bounds.processes_below = [](std::uint32_t) { return std::optional<std::size_t>(); };
  proto::IpcResult<void> stop;
  std::thread stopper([&] { stop = stop_daemon(addr, bounds); });

  // The new daemon (this process) listens under the name while the old one
  // still answers; then the old one ends.
  const std::filesystem::path fresh = kyt.runtime_dir() / "fresh.sock";
  const int fd = listen_at(fresh);
  ASSERT_GE(fd, 0);
  std::thread fresh_daemon([fd] {
    for (int client; (client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) answer_seed_request(client);
  });
  ASSERT_EQ(::read(acked[0], &c, 1), 1);
  ASSERT_EQ(::rename(fresh.c_str(), path.c_str()), 0);
  (void)!::write(taken_over[1], "T", 1);
  ::waitpid(stopped, nullptr, 0);
  stopper.join();
  EXPECT_TRUE(stop) << stop.error().message;
  EXPECT_TRUE(seed_ping(addr)) << "the new daemon answers";
  ::shutdown(fd, SHUT_RDWR);
  fresh_daemon.join();
  ::close(fd);
  for (int p : {ready[0], ready[1], acked[0], acked[1], taken_over[0], taken_over[1]}) ::close(p);
}

// A daemon that takes longer than the stall window to end what it ran is
// waited for while the processes below it grow fewer, and given up on once
// they stop growing fewer.
TEST(AwaitDaemonEnd, WaitsWhileTheProcessesBelowTheDaemonGrowFewer) {
  for (const bool progressing : {true, false}) {
    SCOPED_TRACE(progressing);
    // Each reading of the clock is a second later; the daemon answers for
    // 25 looks (past the 5 s stall window) and ends then, while 300
    // processes below it end one per count, or none at all.
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    int looks = 0;
    std::size_t left = 300;
    StopBounds bounds;
    bounds.now = [clock] { return *clock += std::chrono::seconds(1); };
    bounds.ping_gap = std::chrono::milliseconds(0);
    bounds.count_gap = std::chrono::milliseconds(0);
    bounds.processes_below = [&](std::uint32_t) -> std::optional<std::size_t> {
      if (progressing && left > 0) --left;
      return left;
    };
    DaemonEnd end;
    end.pid = 4242;
    end.answers = [&] { return ++looks <= 25; };
    end.running = [&] { return looks <= 25; };
    auto ended = await_daemon_end(end, bounds);
    if (progressing) {
      EXPECT_TRUE(ended) << ended.error().message;
    } else {
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.error().message, "daemon acked stopping but kept answering past the stop barrier");
      EXPECT_LT(looks, 10);
    }
  }
}

// The stop counts the real processes below the daemon by default.
TEST(AwaitDaemonEnd, TheDefaultCountIsOfTheLiveProcessesBelow) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", "sleep 30 & sleep 30 & wait", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  const StopBounds bounds;
  ASSERT_TRUE(bounds.processes_below);
  std::optional<std::size_t> counted;
  for (int i = 0; i < 400 && counted != std::optional<std::size_t>(2); ++i) {
    counted = bounds.processes_below(static_cast<std::uint32_t>(child));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(counted, std::optional<std::size_t>(2));
  (void)platform::kill_process_tree(static_cast<platform::Pid>(child));
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace kyt::daemon
