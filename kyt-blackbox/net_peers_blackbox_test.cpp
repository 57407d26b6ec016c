// Two running daemons reaching each other through their brokers: members of
// one subnet in two network namespaces joined by a veth pair, and a daemon
// dialing an address that never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-json/json_writer.h"
#include "kyt-platform/unique_fd.h"
#include "kyt-proto/node_key.h"
#include "kyt-remote/stream_clients.h"

namespace kyt {
namespace {

using daemon::BrokerClient;
using daemon::OpTag;
using testing::DaemonHome;
using testing::eventually;
using testing::kNoPump;
using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
using testing::as_text;
daemon::SteadyTime in_30s() { return std::chrono::steady_clock::now() + 30s; }

// The next presence event of `c` that satisfies `want`, reading past others.
template <class F>
std::optional<proto::NetPresenceEvent> presence_until(BrokerClient& c, F&& want) {
  for (;;) {
    auto e = c.read_event(in_30s());
    if (!e) return std::nullopt;
    if (auto* p = std::get_if<proto::NetPresenceEvent>(&*e); p && want(*p)) return *p;
  }
}

void follow_presence(BrokerClient& c) {
  ASSERT_TRUE(c.send("net-presence-subscribe", *json::parse(R"({"from_seq":0})")));
}

// Subscribes to `stream_id` from seq 0 and expects `text` as seq 0, then the
// end with next_seq 1 and nothing in between.
void expect_whole_stream(BrokerClient& c, std::uint64_t stream_id, std::string_view text) {
  ASSERT_TRUE(c.net_stream_subscribe(stream_id, 0));
  auto data = c.read_event(in_30s());
  ASSERT_TRUE(data) << data.error().message;
  auto* chunk = std::get_if<daemon::StreamDataFrame>(&*data);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->stream_id, stream_id);
  EXPECT_EQ(chunk->seq, 0U);
  EXPECT_EQ(as_text(chunk->data), text);
  auto eof = c.read_event(in_30s());
  ASSERT_TRUE(eof) << eof.error().message;
  auto* end = std::get_if<proto::NetStreamEof>(&*eof);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->next_seq, 1U);
}

TEST(PeerDaemons, MembersConnectAcrossAVethPairAndAnswerOnAStream) {
  testing::VethNamespaces ns;  // outlives the daemons
  if (!ns.ok) GTEST_SKIP() << "no network namespaces here (needs root and ip netns)";
  DaemonHome a("alpha"), b("beta");
  // The network host has one presence subscriber: this test, not the pump.
  ASSERT_NO_FATAL_FAILURE(testing::start_paired_in_namespaces(a, b, ns));
  const std::string a_id = a.id(), b_id = b.id();

  BrokerClient presence_a = a.client(), presence_b = b.client();
  follow_presence(presence_a);
  follow_presence(presence_b);

  BrokerClient from_a = a.client();
  auto dialed = from_a.net_dial(b.dial_addr(ns.second_ip), OpTag{1, proto::Minter::Cli});
  ASSERT_TRUE(dialed) << dialed.error().message << "\n" << a.log() << b.log();
  EXPECT_EQ(dialed->remote_id_hex, b_id);
  EXPECT_NE(json::to_string(dialed->remote_addr).find(ns.second_ip), std::string::npos) << json::to_string(dialed->remote_addr);

  for (auto [client, other] : {std::pair{&presence_a, b_id}, std::pair{&presence_b, a_id}}) {
    auto seen = presence_until(*client, [](const proto::NetPresenceEvent& e) { return e.kind == "connected"; });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->remote_id_hex, other);
  }

  auto opened = from_a.net_stream_open(dialed->conn_id, OpTag{2, proto::Minter::Cli});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(opened->applied_now);
  auto reopened = from_a.net_stream_open(dialed->conn_id, OpTag{2, proto::Minter::Cli});
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_FALSE(reopened->applied_now);
  EXPECT_EQ(reopened->stream_id, opened->stream_id);

  const std::uint64_t near = opened->stream_id;
  for (bool first : {true, false}) {
    auto sent = from_a.net_stream_send(near, bytes_of("ping"), OpTag{3, proto::Minter::Cli}, true);
    ASSERT_TRUE(sent && *sent) << (sent ? "no answer" : sent.error().message);
    EXPECT_EQ((*sent)->applied_now, first);
  }

  // The peer's end: a peer-opened stream that finished, once its dispatcher
  // has read its head and let go of it.
  BrokerClient at_b = b.client();
  std::uint64_t far = 0;
  ASSERT_TRUE(eventually([&] {
    auto rows = at_b.net_streams();
    for (const auto& r : rows ? *rows : std::vector<proto::NetStreamInfo>{})
      if (!r.initiated_locally && r.finished) far = r.stream_id;
    return far != 0;
  })) << b.log();
  ASSERT_TRUE(eventually([&] { return b.log().find("DISPATCH:" + std::to_string(far) + ":") != std::string::npos; }))
      << b.log();
  expect_whole_stream(at_b, far, "ping");

  auto answered = at_b.net_stream_send(far, bytes_of("pong"), OpTag{4, proto::Minter::Cli}, true);
  ASSERT_TRUE(answered && *answered) << (answered ? "no answer" : answered.error().message);
  EXPECT_TRUE((*answered)->applied_now);
  expect_whole_stream(from_a, near, "pong");
}

// A member that opens many streams, writes one byte on each and never
// finishes them takes the receiving node's serving slots for it only for
// the first-line bound: its next exchange is answered.
TEST(PeerDaemons, UnfinishedStreamsDoNotBlockTheMembersNextExchange) {
  testing::VethNamespaces ns;
  if (!ns.ok) GTEST_SKIP() << "no network namespaces here (needs root and ip netns)";
  DaemonHome a("alpha"), b("beta");
  ASSERT_NO_FATAL_FAILURE(testing::start_paired_in_namespaces(a, b, ns));

  BrokerClient from_a = a.client();
  auto dialed = from_a.net_dial(b.dial_addr(ns.second_ip));
  ASSERT_TRUE(dialed) << dialed.error().message << "\n" << a.log() << b.log();
  std::vector<std::uint64_t> held;
  for (int i = 0; i < 70; ++i) {
    auto opened = from_a.net_stream_open(dialed->conn_id);
    ASSERT_TRUE(opened) << opened.error().message;
    auto sent = from_a.net_stream_send(opened->stream_id, bytes_of("{"), OpTag{100U + i, proto::Minter::Cli}, false);
    ASSERT_TRUE(sent) << sent.error().message;
    held.push_back(opened->stream_id);
  }
  auto serving = remote::probe_remote_serving(from_a, dialed->conn_id, "home");
  ASSERT_TRUE(serving) << serving.error().message;
  EXPECT_TRUE(*serving) << b.log();
  EXPECT_TRUE(eventually([&] { return b.log().find("Failed(\"no first line within 5s\")") != std::string::npos; }))
      << b.log();
}

TEST(PeerDaemons, AnUnresponsiveAddressFailsAtTheBoundWithoutHoldingTheBroker) {
  DaemonHome a("alpha");
  a.configure(kNoPump);
  a.start();
  // A UDP port that takes every datagram and answers none.
  platform::UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(silent);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string nobody_id = proto::key_to_hex(proto::generate_signing_key().verifying_key().bytes());
  const json::Value nowhere = *json::parse(R"({"id":")" + nobody_id + R"(","addrs":[{"Ip":"127.0.0.1:)" +
                                           std::to_string(ntohs(at.sin_port)) + R"("}]})");

  BrokerClient presence = a.client();
  follow_presence(presence);
  BrokerClient dialer = a.client();
  auto dial = std::async(std::launch::async, [&] { return dialer.net_dial(nowhere); });
  std::this_thread::sleep_for(200ms);  // lets the dial reach the broker first; not needed for correctness

  BrokerClient other = a.client();
  ASSERT_TRUE(other.net_dial_submit(nowhere));
  auto status = other.net_status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(dial.wait_for(0s), std::future_status::timeout) << "the status waited for the dial";

  auto failed = dial.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "broker QUIC op exceeded the 10s bound (peer unresponsive) — failing as an ordinary per-peer error");
  auto dial_failed = presence_until(presence, [](const proto::NetPresenceEvent& e) { return e.kind == "dial-failed"; });
  ASSERT_TRUE(dial_failed) << a.log();
  EXPECT_EQ(dial_failed->conn_id, 0U);
  EXPECT_EQ(dial_failed->reason, "submit-dial exceeded the 10s bound (peer unresponsive)");
  EXPECT_EQ(a.conn_count(), 0U);
}

}  // namespace
}  // namespace kyt
