// A node's network host at its limits, with two members in two network
// namespaces joined by a veth pair: strangers flooding its QUIC port with
// handshakes (from many loopback addresses of the first one's namespace,
// completing their handshake and never proving membership), and a broker
// that may start no more threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-net/quic_flood_test_support.h"
#include "kyt-proto/ipc_net_records.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-proto/node_key.h"

namespace kyt {
namespace {

using testing::DaemonHome;
using testing::eventually;
using namespace std::chrono_literals;

// A /proc/<pid>/status field in its unit ("Threads", "VmRSS" in KiB).
std::uint64_t status_field(platform::Pid pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

platform::Pid broker_pid(const DaemonHome& home) {
  return static_cast<platform::Pid>(std::stoul(testing::read_file(home.env.kyt_home() / "daemon.pid")));
}

TEST(HandshakeFlood, StrangersGetFewPlacesAndAMemberStillDials) {
  testing::VethNamespaces ns;
  if (!ns.ok) GTEST_SKIP() << "no network namespaces here (needs root and ip netns)";
  DaemonHome a("alpha"), b("beta");
  ASSERT_NO_FATAL_FAILURE(testing::start_paired_in_namespaces(a, b, ns));
  const std::string a_id = a.id();
  const platform::Pid broker = broker_pid(a);
  const std::uint64_t rest_threads = status_field(broker, "Threads");

  auto a_key = proto::verifying_key_from_hex(a_id);
  ASSERT_TRUE(a_key);
  const auto target = *proto::SocketAddr::parse("127.0.0.1:" + a.v4_port());
  auto flood = testing::in_netns(ns.first, [] { return std::make_unique<net::testing::QuicFlood>(32); });
  ASSERT_TRUE(flood->ok());
  const auto connect = [&](std::size_t count) {
    testing::in_netns(ns.first, [&] { flood->start(target, a_key->bytes(), count); });
  };
  // Each stranger holds at most a thread while it has a place, and the
  // places are few: the broker does not grow a thread per stranger.
  // The flood opens with a burst of 1200 connects. On a loaded machine the
  // node may handshake so slowly that newer connects push nearly every one
  // of a burst out (the oldest unproven connections make way), so until 64
  // strangers got in the flood keeps 128 connects in flight, far below the
  // unproven places, where each finishes in its own time. The sampling goes
  // on for at least 5 s and until the last connect has settled.
  constexpr std::size_t kStrangersIn = 64;
  constexpr std::size_t kInFlight = 128;
  std::uint64_t peak = 0;
  std::size_t held = 0;
  connect(1200);
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  for (int i = 0;; ++i) {
    peak = std::max(peak, status_field(broker, "Threads"));
    held = std::max(held, flood->established());
    const std::size_t pending = flood->pending();
    const bool enough = flood->ever_established() >= kStrangersIn;
    if ((enough && i >= 50 && pending == 0) || std::chrono::steady_clock::now() > give_up) break;
    if (!enough && pending < kInFlight) connect(kInFlight - pending);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(flood->ever_established(), kStrangersIn) << "the flood got in";
  EXPECT_LE(held, 300U) << "strangers held open at once";
  EXPECT_LT(peak, rest_threads + 320) << "threads at rest " << rest_threads;
  // A member still gets in while the flood goes on.
  auto dialed = b.client().net_dial(a.dial_addr(ns.first_ip));
  ASSERT_TRUE(dialed) << dialed.error().message << "\n" << a.log();
  EXPECT_EQ(dialed->remote_id_hex, a_id);

  flood->stop();
  // Every stranger's place is given back; the member's connection stays.
  // The dialer is done once it holds A's last frame, and A lists the
  // connection just after writing it: on a busy machine that can come later.
  EXPECT_TRUE(eventually([&] { return status_field(broker, "Threads") <= rest_threads + 8; }, 30s))
      << status_field(broker, "Threads") << " threads, " << rest_threads << " at rest";
  EXPECT_TRUE(eventually([&] { return a.conn_count() == 1; })) << a.conn_count() << " connections\n" << a.log();
}

// With the broker at its task limit, a member's connection that finds no
// thread is dropped and the broker keeps running; once threads can be
// started again the member gets in.
TEST(NetThreadLimit, ARefusedThreadDropsOneConnectionAndTheBrokerLives) {
  testing::VethNamespaces ns;
  if (!ns.ok) GTEST_SKIP() << "no network namespaces here (needs root and ip netns)";
  DaemonHome a("alpha"), b("beta");
  // Ends before the daemons stop: the broker goes back to the root group.
  testing::PidsCap cap("net-test");
  if (!cap.made()) GTEST_SKIP() << "no pids cgroup here";
  ASSERT_NO_FATAL_FAILURE(testing::start_paired_in_namespaces(a, b, ns));
  const std::string a_id = a.id();
  const platform::Pid broker = broker_pid(a);
  // Asked before the limit: the broker's own socket needs threads too.
  const json::Value a_addr = a.dial_addr(ns.first_ip);
  // Four below its tasks: threads that end by chance leave no place.
  ASSERT_TRUE(cap.cap(broker, 4));

  // The thread refused is the accepted connection's, or the proved
  // connection's when a place was left after all (the dialer may then have
  // seen its proof pass just before the connection was dropped). Either way
  // nothing of it stays.
  for (int i = 0; i < 2; ++i) (void)b.client().net_dial(a_addr);
  EXPECT_TRUE(platform::pid_alive(broker)) << a.log();
  const std::string log = a.log();
  const std::string line = "NET_THREAD_REFUSED: the network host could not start a thread for ";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind("NET_THREAD_REFUSED:")) << "one line per run of refusals\n" << log;

  ASSERT_TRUE(cap.lift());
  // Asked once threads can start again (the status request needs one too).
  EXPECT_TRUE(eventually([&] { return a.conn_count() == 0; }, 10s)) << "a connection without a thread is dropped";
  auto dialed = b.client().net_dial(a_addr);
  ASSERT_TRUE(dialed) << dialed.error().message << "\n" << a.log();
  EXPECT_EQ(dialed->remote_id_hex, a_id);
}

// With the broker at its task limit, subscriptions to network events on a
// connection made before (its thread is there, but none can be started to
// write the events) are refused, and the broker keeps running.
TEST(NetThreadLimit, SubscriptionsThatFindNoThreadAreRefusedAndTheBrokerLives) {
  testing::VethNamespaces ns;
  if (!ns.ok) GTEST_SKIP() << "no network namespaces here (needs root and ip netns)";
  DaemonHome a("alpha"), b("beta");
  testing::PidsCap cap("net-sub");
  if (!cap.made()) GTEST_SKIP() << "no pids cgroup here";
  ASSERT_NO_FATAL_FAILURE(testing::start_paired_in_namespaces(a, b, ns));
  const platform::Pid broker = broker_pid(a);
  daemon::BrokerClient client = a.client();
  // Answered, so the broker has started this connection's thread.
  ASSERT_TRUE(client.net_status());
  ASSERT_TRUE(cap.shut(broker));

  const auto refusal = [&](std::string_view kind, json::Value payload) {
    if (auto sent = client.send(kind, std::move(payload)); !sent) return "not sent: " + sent.error().text();
    for (;;) {
      auto event = client.read_event(std::chrono::steady_clock::now() + 20s);
      if (!event) return "no answer: " + event.error().text();
      if (auto* err = std::get_if<proto::ErrorEvent>(&*event)) return err->message;
    }
  };
  EXPECT_EQ(refusal("net-incoming-subscribe", json::Value::object()),
            "net-incoming-subscribe: this network host cannot announce incoming streams now")
      << a.log();
  EXPECT_EQ(refusal("net-presence-subscribe", json::to_value(proto::NetPresenceSubscribeReq{0})),
            "the network host could not start a thread to write this connection's events");
  EXPECT_TRUE(platform::pid_alive(broker)) << a.log();
  // The pairing rendezvous starts each 30 s step's endpoint on a thread of
  // its own: a step that begins under the limit goes unserved.
  const auto unix_now = [] { return static_cast<std::uint64_t>(std::time(nullptr)); };
  const std::uint64_t past_step = (unix_now() / 30 + 1) * 30 + 2;
  ASSERT_TRUE(eventually([&] { return unix_now() >= past_step || !platform::pid_alive(broker); }, 40s));
  EXPECT_TRUE(platform::pid_alive(broker)) << a.log();

  ASSERT_TRUE(cap.lift());
  auto status = a.client().net_status();
  EXPECT_TRUE(status) << a.log();
  EXPECT_TRUE(platform::pid_alive(broker));
}

}  // namespace
}  // namespace kyt
