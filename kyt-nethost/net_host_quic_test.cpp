// The network host on real QUIC endpoints bound to loopback: two hosts, a
// membership proof double in place of the real exchange, subscribers on
// real socket pairs.
#include "kyt-nethost/net_host_quic.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include "kyt-codec/base64.h"
#include "kyt-json/json_reader.h"
#include "kyt-platform/unique_fd.h"
#include "kyt-proto/ipc_frame.h"
#include "test-support/eventually.h"
#include "test-support/lossy_udp_forwarder.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

using namespace std::chrono_literals;
using kyt::testing::eventually;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Proves one subnet to anyone, running `during` (when set) in the middle of
// the exchange, as a seed withdrawn or settled by the exchange would be.
class ProofDouble : public net::SeedProofDialer {
 public:
  std::function<void()> during;
  std::optional<std::set<std::string>> seed_proof_dial(const proto::KeyBytes&, const std::vector<net::SubnetSeed>&,
                                                       const std::any&, net::Connection&, const json::Value&,
                                                       net::Deadline) override {
    if (during) during();
    return std::set<std::string>{"home"};
  }
};

NetHostOptions loopback_options(bool with_proof) {
  NetHostOptions o;
  o.relay = net::RelaySetting::disabled();
  o.bind_mode = net::BindMode::loopback();
  o.no_local_discovery = true;
  if (with_proof) {
    o.proof = std::make_shared<ProofDouble>();
    // The accepting side registers what the double proved.
    o.serve_accepted = [](std::shared_ptr<net::Connection> conn, net::ConnContext ctx) {
      std::string mark = ctx.shared->proof_mark();
      ctx.shared->register_conn(std::move(conn), {"home"}, std::move(mark));
    };
  }
  return o;
}

std::shared_ptr<QuicNetHost> make_host(NetHostOptions options) {
  auto host = run_broker_net(proto::generate_signing_key(), std::move(options));
  EXPECT_TRUE(host) << (host ? "" : host.error().message);
  return host ? *host : nullptr;
}

// The node of `key` run again on loopback `port` (with the proof double),
// once the port its previous run held can be bound again; null if it never
// could.
std::shared_ptr<QuicNetHost> rerun_on_port(const proto::SigningKey& key, std::uint16_t port) {
  std::shared_ptr<QuicNetHost> again;
  (void)eventually([&] {
    auto options = loopback_options(true);
    options.bind_mode = net::BindMode::fixed_port(port);
    auto h = run_broker_net(key, std::move(options));
    if (h) again = *h;
    return h.has_value();
  });
  return again;
}

// A loopback UDP socket that never answers, and its address: a peer that
// is out of reach. The socket closes with the returned owner.
std::pair<platform::UniqueFd, proto::SocketAddr> silent_udp() {
  platform::UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  EXPECT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&sin), &len), 0);
  return {std::move(silent), *proto::SocketAddr::parse(fmt::format("127.0.0.1:{}", ntohs(sin.sin_port)))};
}

proto::PeerAddr addr_of(QuicNetHost& host) {
  auto a = proto::PeerAddr::from_value(*host.node_endpoint_addr());
  EXPECT_TRUE(a);
  // Loopback binds report no interface addresses: name one bound address.
  // With two the dial races them, and on a busy machine the far side takes in
  // the losing connection as well, so its connection ids are not 1, 2, ...
  // as these tests number them.
  const auto bound = host.endpoint()->bound_addrs();
  const auto v4 = std::ranges::find_if(bound, [](const auto& s) { return !s.v6; });
  EXPECT_NE(v4, bound.end());
  if (v4 != bound.end()) a->addrs.insert(*v4);
  return *a;
}

// A subscriber: the writer a broker connection would lend, and the client
// end that reads what reaches it.
struct Sub {
  ConnWriterPtr writer;
  std::optional<platform::LocalStream> client;
  Sub() {
    auto pair = platform::local_stream_pair();
    EXPECT_TRUE(pair);
    writer = std::make_shared<ConnWriter>(std::move(pair->first));
    client.emplace(std::move(pair->second));
    client->set_read_deadline(std::chrono::steady_clock::now() + 30s);
  }
  // The next frame: its kind and payload as compact JSON.
  std::string next() {
    auto f = proto::read_ipc_frame(*client);
    if (!f) return "<" + f.error().message + ">";
    return f->kind + " " + json::to_string(f->payload);
  }
};

std::string data_frame(std::uint64_t stream, std::uint64_t seq, std::string_view text) {
  return fmt::format(R"(net-stream-data {{"stream_id":{},"seq":{},"data_b64":"{}"}})", stream, seq,
                     proto::base64_encode(bytes_of(text)));
}

TEST(BoundText, WholeSecondsAndFractions) {
  const std::pair<int, std::string_view> cases[] = {{10000, "10s"}, {1500, "1.5s"}, {250, "0.25s"}, {1001, "1.001s"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(bound_text(std::chrono::milliseconds(ms)), text);
  EXPECT_EQ(bound_exceeded_text(10s),
            "broker QUIC op exceeded the 10s bound (peer unresponsive) — failing as an ordinary per-peer error");
}

TEST(NetHostQuic, DialsOpensSendsAndSeesTheConnectionGo) {
  auto a = make_host(loopback_options(true));
  auto b = make_host(loopback_options(true));
  ASSERT_TRUE(a && b);
  Sub a_presence, b_presence;
  EXPECT_TRUE(a->subscribe_presence(a_presence.writer, 0));
  EXPECT_TRUE(b->subscribe_presence(b_presence.writer, 0));

  auto dialed = a->dial_bounded(addr_of(*b));
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_EQ(dialed->conn_id, 1U);
  EXPECT_EQ(dialed->remote_id_hex, b->node_endpoint_id());
  EXPECT_TRUE(a->conn_remote_addr(1));
  EXPECT_NE(a_presence.next().find(R"("kind":"connected","conn_id":1,"remote_id_hex":")" + b->node_endpoint_id()),
            std::string::npos);
  EXPECT_NE(b_presence.next().find(R"("kind":"connected","conn_id":1,"remote_id_hex":")" + a->node_endpoint_id()),
            std::string::npos);

  auto opened = a->open_stream(1);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(a->send_on_stream(*opened, bytes_of("ping"), true));
  // B sees the stream the first bytes open, the bytes once, then the end.
  ASSERT_TRUE(eventually([&] { return !b->peer_stream_ids(1).empty(); }));
  const std::uint64_t far = *b->peer_stream_ids(1).begin();
  Sub b_reader;
  ASSERT_TRUE(b->subscribe_stream(far, b_reader.writer, 0));
  EXPECT_EQ(b_reader.next(), data_frame(far, 0, "ping"));
  EXPECT_EQ(b_reader.next(), fmt::format(R"(net-stream-eof {{"stream_id":{},"next_seq":1}})", far));

  // The answer comes back on the same stream, live to a subscriber.
  Sub a_reader;
  ASSERT_TRUE(a->subscribe_stream(*opened, a_reader.writer, 0));
  ASSERT_TRUE(b->send_on_stream(far, bytes_of("pong"), true));
  EXPECT_EQ(a_reader.next(), data_frame(*opened, 0, "pong"));
  EXPECT_EQ(a_reader.next(), fmt::format(R"(net-stream-eof {{"stream_id":{},"next_seq":1}})", *opened));

  // A background dial to the connected peer makes no second connection,
  // which the keep-alive would hold open next to the first: the live one is
  // announced again.
  a->submit_dial(addr_of(*b), b->node_endpoint_id());
  EXPECT_NE(a_presence.next().find(R"("kind":"connected","conn_id":1,"remote_id_hex":")" + b->node_endpoint_id()),
            std::string::npos);
  EXPECT_EQ(a->conn_count(), 1U);

  b.reset();  // B goes away: A's row goes, "disconnected" follows "connected"
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 0; }));
  EXPECT_NE(a_presence.next().find(R"("kind":"disconnected","conn_id":1)"), std::string::npos);
  // Stream rows outlive their connection.
  EXPECT_EQ(a->stream_infos().size(), 1U);
}

TEST(NetHostQuic, PeerOpenedStreamsAreAnnouncedOnceWhenTheirFirstBytesArrive) {
  auto a = make_host(loopback_options(true));
  auto b = make_host(loopback_options(true));
  ASSERT_TRUE(a && b);
  auto dialed = a->dial_bounded(addr_of(*b));
  ASSERT_TRUE(dialed) << dialed.error().message;
  const std::string a_id = a->node_endpoint_id();
  const auto announced = [&](std::uint64_t stream, std::uint64_t next_seq) {
    return fmt::format(
        R"(net-stream-incoming {{"stream_id":{},"conn_id":1,"remote_id_hex":"{}","next_seq":{},"finished":false,"initiated_locally":false}})",
        stream, a_id, next_seq);
  };

  // A stream with data before the subscription is announced at once.
  auto early = a->open_stream(1);
  ASSERT_TRUE(early && a->send_on_stream(*early, bytes_of("one"), false));
  ASSERT_TRUE(eventually([&] { return b->peer_stream_ids(1).size() == 1; }));
  const std::uint64_t far_early = *b->peer_stream_ids(1).begin();
  ASSERT_TRUE(eventually([&] { return b->stream_infos().front().next_seq == 1; }));
  Sub incoming;
  ASSERT_TRUE(b->subscribe_incoming(incoming.writer));
  EXPECT_EQ(incoming.next(), announced(far_early, 1));

  // A later one when its first bytes arrive; more bytes announce nothing,
  // and streams this node opens are never announced.
  ASSERT_TRUE(a->send_on_stream(*early, bytes_of("more"), true));
  auto mine = b->open_stream(1);
  ASSERT_TRUE(mine && b->send_on_stream(*mine, bytes_of("out"), true));
  auto late = a->open_stream(1);
  ASSERT_TRUE(late && a->send_on_stream(*late, bytes_of("two"), true));
  ASSERT_TRUE(eventually([&] { return b->peer_stream_ids(1).size() == 2; }));
  const std::uint64_t far_late = *b->peer_stream_ids(1).rbegin();
  EXPECT_EQ(incoming.next(), announced(far_late, 1));

  // Another subscriber replaces the first; the old one's release does not
  // end the new subscription.
  Sub second;
  ASSERT_TRUE(b->subscribe_incoming(second.writer));
  b->unsubscribe_incoming(incoming.writer);
  EXPECT_NE(second.next().find(R"("stream_id":)" + std::to_string(far_early)), std::string::npos);
  EXPECT_NE(second.next().find(R"("stream_id":)" + std::to_string(far_late)), std::string::npos);
  auto third = a->open_stream(1);
  ASSERT_TRUE(third && a->send_on_stream(*third, bytes_of("three"), true));
  EXPECT_NE(second.next().find("net-stream-incoming"), std::string::npos);
}

TEST(NetHostQuic, DialsToAConnectedPeerShareItsConnection) {
  // A live peer on a busy machine may answer the dial's ping late: this
  // test is of sharing, not of how soon a silent one is replaced.
  auto options = loopback_options(true);
  options.dial_ping = 10s;
  auto a = make_host(std::move(options));
  auto b = make_host(loopback_options(true));
  ASSERT_TRUE(a && b);
  auto first = a->dial_bounded(addr_of(*b));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(eventually([&] { return b->conn_count() == 1; }));
  for (int i = 0; i < 3; ++i) {
    auto again = a->dial_bounded(addr_of(*b));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->conn_id, first->conn_id);
    EXPECT_EQ(again->remote_id_hex, b->node_endpoint_id());
  }
  // The way back uses the connection B accepted.
  auto back = b->dial_bounded(addr_of(*a));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->conn_id, 1U);
  EXPECT_EQ(a->conn_count(), 1U);
  EXPECT_EQ(b->conn_count(), 1U);
  // A connection the transport is still closing may be counted a moment
  // longer; what must hold is that one connection stays.
  EXPECT_TRUE(eventually([&] { return a->endpoint()->connection_count() == 1U; })) << a->endpoint()->connection_count();
  EXPECT_TRUE(eventually([&] { return b->endpoint()->connection_count() == 1U; })) << b->endpoint()->connection_count();
}

// A live connection is reused only while this node's seed snapshot is the
// one it was proved under: once a subnet was joined (or a seed rotated) a
// dial proves again, on a new connection, which later dials then share. A
// change the proof's own exchange made (a seed withdrawn or settled there)
// counts the same: the peer never saw it on that connection.
TEST(NetHostQuic, ADialAfterTheSnapshotChangedProvesAgain) {
  auto seeds = std::make_shared<std::vector<net::SubnetSeed>>();
  auto proof = std::make_shared<ProofDouble>();
  auto options = loopback_options(true);
  options.proof = proof;
  options.seed_source = [seeds] { return *seeds; };
  options.dial_ping = 10s;  // a live peer's late answer is not the point here
  auto a = make_host(std::move(options));
  auto b = make_host(loopback_options(true));
  ASSERT_TRUE(a && b);
  // Dials twice: the first makes a connection other than `old`, the second
  // shares it. The new connection's id.
  const auto proves_again = [&](std::uint64_t old) -> std::uint64_t {
    auto again = a->dial_bounded(addr_of(*b));
    EXPECT_TRUE(again) << again.error().message;
    if (!again) return old;
    EXPECT_NE(again->conn_id, old);
    auto shared = a->dial_bounded(addr_of(*b));
    EXPECT_TRUE(shared) << shared.error().message;
    if (shared) {
      EXPECT_EQ(shared->conn_id, again->conn_id);
    }
    return again->conn_id;
  };
  auto first = a->dial_bounded(addr_of(*b));
  ASSERT_TRUE(first) << first.error().message;
  auto same = a->dial_bounded(addr_of(*b));
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->conn_id, first->conn_id);

  net::SubnetSeed joined;
  joined.name = "work";
  joined.epoch = 1;
  seeds->push_back(joined);
  const std::uint64_t second = proves_again(first->conn_id);

  // The next proof withdraws the new subnet's seed in the middle of its
  // exchange.
  joined.name = "lab";
  seeds->push_back(joined);
  proof->during = [seeds] { seeds->back().seed.fill(0x10); };
  auto withdrawing = a->dial_bounded(addr_of(*b));
  ASSERT_TRUE(withdrawing) << withdrawing.error().message;
  EXPECT_NE(withdrawing->conn_id, second);
  proof->during = nullptr;
  proves_again(withdrawing->conn_id);
}

TEST(NetHostQuic, APeerThatRestartedIsDialedAfresh) {
  const proto::SigningKey b_key = proto::generate_signing_key();
  auto a = make_host(loopback_options(true));
  auto b = run_broker_net(b_key, loopback_options(true));
  ASSERT_TRUE(a && b);
  const proto::PeerAddr old_addr = addr_of(**b);
  auto first = a->dial_bounded(old_addr);
  ASSERT_TRUE(first) << first.error().message;
  const std::uint16_t port = (*b)->endpoint()->bound_addrs().front().port;
  b->reset();

  // The same node comes back on the same port with the same key.
  std::shared_ptr<QuicNetHost> again = rerun_on_port(b_key, port);
  ASSERT_TRUE(again);

  // A dial reaches the new host on a new connection that carries bytes.
  std::optional<std::uint64_t> far;
  ASSERT_TRUE(eventually([&] {
    auto dialed = a->dial_bounded(old_addr);
    if (!dialed || dialed->conn_id == first->conn_id) return false;
    auto opened = a->open_stream(dialed->conn_id);
    if (!opened || !a->send_on_stream(*opened, bytes_of("hello"), true)) return false;
    for (int i = 0; i < 200 && !far; ++i) {
      for (const auto& row : again->stream_infos()) {
        if (!row.initiated_locally) far = row.stream_id;
      }
      if (!far) std::this_thread::sleep_for(25ms);
    }
    return far.has_value();
  }));
  auto drained = again->drain_stream(*far);
  ASSERT_TRUE(eventually([&] {
    auto d = again->drain_stream(*far);
    if (d) drained->bytes += d->bytes;
    return d && d->finished;
  }));
  EXPECT_EQ(drained->bytes, "hello");
}

// A peer whose daemon stops says so as it closes: its end is announced
// with that reason, and a dial fails at once until the node is back, when
// the dial of the background that the failure started brings it back.
// A peer that goes without saying so is dialed as any other.
TEST(NetHostQuic, APeerThatStopsIsDownAtOnceUntilItComesBack) {
  const proto::SigningKey b_key = proto::generate_signing_key();
  auto a_options = loopback_options(true);
  a_options.op_bound = 5s;
  auto a = make_host(std::move(a_options));
  auto b = run_broker_net(b_key, loopback_options(true));
  ASSERT_TRUE(a && b);
  Sub a_presence;
  EXPECT_TRUE(a->subscribe_presence(a_presence.writer, 0));
  const proto::PeerAddr b_addr = addr_of(**b);
  ASSERT_TRUE(a->dial_bounded(b_addr));
  EXPECT_NE(a_presence.next().find(R"("kind":"connected")"), std::string::npos);
  const std::uint16_t port = (*b)->endpoint()->bound_addrs().front().port;

  (*b)->close_for_stop();
  EXPECT_NE(a_presence.next().find(R"("kind":"disconnected","conn_id":1,"remote_id_hex":")" +
                                   (*b)->node_endpoint_id() + R"(","reason":"node stopped")"),
            std::string::npos);
  const auto asked = std::chrono::steady_clock::now();
  auto down = a->dial_bounded(b_addr);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, proto::kPeerStoppedText);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s) << "well within the 5 s bound";
  b->reset();

  std::shared_ptr<QuicNetHost> again = rerun_on_port(b_key, port);
  ASSERT_TRUE(again);
  // Back, it is reached by the first dial.
  ASSERT_TRUE(a->dial_bounded(b_addr));

  // Gone without a word (its host dropped), the node is not known down.
  again.reset();
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 0; }));
  auto silent = a->dial_bounded(b_addr);
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().message, proto::kPeerStoppedText);
}

TEST(NetHostQuic, APeerGoneSilentIsDialedAfresh) {
  auto options = loopback_options(true);
  options.env.transport.keep_alive = 200ms;
  options.live_conn_margin = 500ms;
  auto a = make_host(std::move(options));
  auto b = make_host(loopback_options(true));
  ASSERT_TRUE(a && b);
  const proto::PeerAddr direct = addr_of(*b);
  std::uint16_t b_port = 0;
  for (const auto& s : b->endpoint()->bound_addrs()) {
    if (!s.v6) b_port = s.port;
  }
  ASSERT_NE(b_port, 0);
  testing::LossyUdpForwarder path("127.0.0.1", b_port, {});
  proto::PeerAddr via_path = direct;
  via_path.addrs.clear();
  via_path.addrs.insert(*proto::SocketAddr::parse(path.address()));

  auto first = a->dial_bounded(via_path);
  ASSERT_TRUE(first) << first.error().message;
  // Heard from within the keep-alive, the connection is shared.
  std::this_thread::sleep_for(1500ms);
  auto shared = a->dial_bounded(via_path);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->conn_id, first->conn_id);

  // The path goes dead without a word: once it is silent past the margin
  // a dial makes a new connection instead of handing out the dead one.
  path.set_blackhole(true);
  std::optional<std::uint64_t> fresh;
  ASSERT_TRUE(eventually([&] {
    auto dialed = a->dial_bounded(direct);
    if (dialed && dialed->conn_id != first->conn_id) fresh = dialed->conn_id;
    return fresh.has_value();
  }));
  // The dead one is closed in its place, not left to the idle time-out.
  EXPECT_TRUE(eventually([&] { return !a->conn_remote_id(first->conn_id); }));
  auto opened = a->open_stream(*fresh);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(a->send_on_stream(*opened, bytes_of("hi"), true));
  ASSERT_TRUE(eventually([&] { return b->stream_infos().size() == 1; }));
}

// A node whose path went silent for the idle timeout may have stopped or
// be cut off: a dial that gets no answer says what was seen (how long
// nothing came from it), never that its daemon is gone.
TEST(NetHostQuic, APeerSilentForTheIdleTimeoutIsNamedByWhatWasSeen) {
  auto options = loopback_options(true);
  options.env.transport.keep_alive = 200ms;
  options.env.transport.idle_timeout = 1s;
  // Shorter than a handshake's own time-out (the idle timeout), so the
  // dial ends at its bound.
  options.op_bound = 500ms;
  auto a = make_host(std::move(options));
  auto b = make_host(loopback_options(true));
  ASSERT_TRUE(a && b);
  std::uint16_t b_port = 0;
  for (const auto& s : b->endpoint()->bound_addrs()) {
    if (!s.v6) b_port = s.port;
  }
  ASSERT_NE(b_port, 0);
  testing::LossyUdpForwarder path("127.0.0.1", b_port, {});
  proto::PeerAddr via_path = addr_of(*b);
  via_path.addrs.clear();
  via_path.addrs.insert(*proto::SocketAddr::parse(path.address()));
  Sub a_presence;
  EXPECT_TRUE(a->subscribe_presence(a_presence.writer, 0));
  ASSERT_TRUE(a->dial_bounded(via_path));
  EXPECT_NE(a_presence.next().find(R"("kind":"connected")"), std::string::npos);

  path.set_blackhole(true);
  EXPECT_NE(a_presence.next().find(std::string(R"("reason":")") + std::string(proto::kPresenceNodeSilent)),
            std::string::npos);
  auto cut = a->dial_bounded(via_path);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message.starts_with("nothing came from that machine for ")) << cut.error().message;
  EXPECT_NE(cut.error().message.find("and it did not answer within 0.5s"), std::string::npos) << cut.error().message;
  EXPECT_EQ(cut.error().message.find("is gone"), std::string::npos) << cut.error().message;
}

// A dial hands out a connection only once its peer answered a ping on it:
// one whose peer went silent a moment ago (a daemon killed and started
// again, still inside the keep-alive) is replaced at once by a new one. And
// when a new connection from the same node comes, the older one the node
// can no longer answer on ends too, on the side that only accepted it,
// well before the idle timer.
TEST(NetHostQuic, AConnectionWhosePeerNoLongerAnswersIsNotHandedOutAndEndsOnceItsPeerConnectsAgain) {
  auto a = make_host(loopback_options(true));
  auto b = make_host(loopback_options(true));
  ASSERT_TRUE(a && b);
  std::uint16_t a_port = 0;
  for (const auto& s : a->endpoint()->bound_addrs()) {
    if (!s.v6) a_port = s.port;
  }
  testing::LossyUdpForwarder path("127.0.0.1", a_port, {});
  proto::PeerAddr via_path = addr_of(*a);
  via_path.addrs.clear();
  via_path.addrs.insert(*proto::SocketAddr::parse(path.address()));
  auto first = b->dial_bounded(via_path);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 1; }));
  const auto held = b->dial_bounded(via_path);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(held->conn_id, first->conn_id) << "a peer that answers keeps its connection";

  path.set_blackhole(true);
  const auto cut = std::chrono::steady_clock::now();
  auto fresh = b->dial_bounded(addr_of(*a));
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_NE(fresh->conn_id, first->conn_id);
  EXPECT_LT(std::chrono::steady_clock::now() - cut, 2s);
  // A had only accepted the first connection (its id 1 there); the new
  // one from the same node (id 2) has it pinged, and unanswered it ends.
  ASSERT_TRUE(eventually([&] { return a->conn_remote_id(2).has_value(); }));
  EXPECT_TRUE(a->conn_remote_id(1).has_value());
  EXPECT_TRUE(eventually([&] { return !a->conn_remote_id(1); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - cut, 5s);
  auto opened = b->open_stream(fresh->conn_id);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(b->send_on_stream(*opened, bytes_of("hi"), true));
  ASSERT_TRUE(eventually([&] { return a->stream_infos().size() == 1; }));
}

// Two dials that cross each make a connection: each side pings the other
// one as the second registers, both answer, and both stay.
TEST(NetHostQuic, ConnectionsOfDialsThatCrossedBothStay) {
  auto a = make_host(loopback_options(true));
  auto b = make_host(loopback_options(true));
  ASSERT_TRUE(a && b);
  auto from_a = std::async(std::launch::async, [&] { return a->dial_bounded(addr_of(*b)); });
  auto from_b = std::async(std::launch::async, [&] { return b->dial_bounded(addr_of(*a)); });
  auto ab = from_a.get();
  auto ba = from_b.get();
  ASSERT_TRUE(ab) << ab.error().message;
  ASSERT_TRUE(ba) << ba.error().message;
  // Past the pings' grace the connections each dial gave are still there.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(a->conn_remote_id(ab->conn_id));
  EXPECT_TRUE(b->conn_remote_id(ba->conn_id));
}

// B takes A's streams but never ends its halves of them, so its stream
// credit runs out: the open past it fails at the bound, and the next dial
// makes a new connection that carries the exchange.
TEST(NetHostQuic, AConnectionWithoutStreamCreditIsDialedAfresh) {
  auto options = loopback_options(true);
  options.op_bound = 1s;
  auto a = make_host(std::move(options));
  auto b = make_host(loopback_options(true));
  ASSERT_TRUE(a && b);
  auto first = a->dial_bounded(addr_of(*b));
  ASSERT_TRUE(first) << first.error().message;
  std::optional<NetHostResult<std::uint64_t>> refused;
  for (int i = 0; i < 1000 && !refused; ++i) {
    auto opened = a->open_stream(first->conn_id);
    if (!opened) {
      refused = std::move(opened);
      break;
    }
    ASSERT_TRUE(a->send_on_stream(*opened, bytes_of("x"), true));
  }
  ASSERT_TRUE(refused) << "the peer's stream credit never ran out";
  EXPECT_EQ(refused->error().message, bound_exceeded_text(1s));

  auto again = a->dial_bounded(addr_of(*b));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE(again->conn_id, first->conn_id);
  EXPECT_TRUE(eventually([&] { return !a->conn_remote_id(first->conn_id); }));  // replaced: closed
  auto opened = a->open_stream(again->conn_id);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(a->send_on_stream(*opened, bytes_of("hello"), true));
  // B numbers the connection it accepted second 2.
  ASSERT_TRUE(eventually([&] { return !b->peer_stream_ids(2).empty(); }));
  const std::uint64_t far = *b->peer_stream_ids(2).begin();
  std::string got;
  ASSERT_TRUE(eventually([&] {
    auto d = b->drain_stream(far);
    if (d) got += d->bytes;
    return d && d->finished;
  }));
  EXPECT_EQ(got, "hello");
  // Later dials share the new connection.
  auto shared = a->dial_bounded(addr_of(*b));
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->conn_id, again->conn_id);
}

TEST(NetHostQuic, WithoutAProofNoPeerIsRegistered) {
  auto a = make_host(loopback_options(false));
  auto b = make_host(loopback_options(false));
  ASSERT_TRUE(a && b);
  auto dialed = a->dial_bounded(addr_of(*b));
  ASSERT_FALSE(dialed);
  // The far side closes an unproved connection at once, so on a loaded
  // machine the close can reach the dialer before its own proof check.
  const std::string& why = dialed.error().message;
  EXPECT_TRUE(why == "seed-proof failed: peer is not a subnet member" ||
              why.find("connection closed") != std::string::npos)
      << why;
  EXPECT_EQ(a->conn_count(), 0U);
  EXPECT_EQ(b->conn_count(), 0U);

  Sub presence;
  EXPECT_TRUE(a->subscribe_presence(presence.writer, 0));
  a->submit_dial(addr_of(*b), b->node_endpoint_id());
  const std::string event = presence.next();
  const std::string head = fmt::format(
      R"(net-presence-event {{"seq":0,"kind":"dial-failed","conn_id":0,"remote_id_hex":"{}","reason":")",
      b->node_endpoint_id());
  EXPECT_TRUE(event == head + R"(seed-proof failed: peer is not a subnet member"})" ||
              (event.starts_with(head + "connect failed: connection closed") && event.ends_with("\"}")))
      << event;
}

TEST(NetHostQuic, AnUnresponsivePeerFailsAtTheBound) {
  auto options = loopback_options(true);
  options.op_bound = 1500ms;
  auto a = make_host(std::move(options));
  ASSERT_TRUE(a);
  // A UDP socket that never answers.
  auto [silent, silent_addr] = silent_udp();
  proto::PeerAddr peer;
  peer.id = proto::PeerNodeId{proto::generate_signing_key().verifying_key().bytes()};
  peer.addrs.insert(silent_addr);

  Sub presence;
  EXPECT_TRUE(a->subscribe_presence(presence.writer, 0));
  auto dialed = a->dial_bounded(peer);
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message,
            "broker QUIC op exceeded the 1.5s bound (peer unresponsive) — failing as an ordinary per-peer error");
  a->submit_dial(peer, "target");
  EXPECT_EQ(presence.next(), R"(net-presence-event {"seq":0,"kind":"dial-failed","conn_id":0,)"
                             R"x("remote_id_hex":"target","reason":"submit-dial exceeded the 1.5s bound (peer unresponsive)"})x");
}

TEST(NetHostQuic, UnknownIdsAreRefused) {
  auto a = make_host(loopback_options(false));
  ASSERT_TRUE(a);
  auto open = a->open_stream(99);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().kind, NetHostError::Kind::NotFound);
  EXPECT_EQ(open.error().message, "no such conn 99");
  auto send = a->send_on_stream(77, bytes_of("x"), true);
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error().message, "no such stream 77");
  Sub s;
  EXPECT_EQ(a->subscribe_stream(77, s.writer, 0).error().message, "no such stream 77");
  EXPECT_FALSE(a->drain_stream(77));
  EXPECT_TRUE(a->stream_infos().empty());
}

TEST(NetHostQuic, LoopbackConnectionAndStreamPairs) {
  auto a = make_host(loopback_options(false));
  ASSERT_TRUE(a);
  const DialedConn loop = a->dial_loopback();
  EXPECT_EQ(a->dial_loopback().conn_id, loop.conn_id);
  EXPECT_EQ(loop.remote_id_hex, a->node_endpoint_id());
  EXPECT_EQ(a->conn_count(), 1U);
  EXPECT_FALSE(a->conn_remote_addr(loop.conn_id));

  auto near = a->open_stream(loop.conn_id);
  ASSERT_TRUE(near);
  auto rows = a->stream_infos();
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_FALSE(rows[0].initiated_locally);
  EXPECT_TRUE(rows[1].initiated_locally);
  EXPECT_EQ(rows[1].stream_id, *near);

  // A pair with a window: the far end holds at most 2 chunks until drained,
  // and a drain hands over everything with the end.
  auto pair = a->open_loopback_pair();
  ASSERT_TRUE(pair) << pair.error().message;
  a->set_stream_window(pair->far_stream, 2);
  const std::string piece(70000, 'p');
  std::thread sender([&] {
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(a->send_on_stream(pair->near_stream, bytes_of(piece), false));
    EXPECT_TRUE(a->send_on_stream(pair->near_stream, {}, true));
  });
  auto far_seq = [&] {
    for (const auto& r : a->stream_infos())
      if (r.stream_id == pair->far_stream) return r.next_seq;
    return std::uint64_t{99};
  };
  ASSERT_TRUE(eventually([&] { return far_seq() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(far_seq(), 2U);  // the reader waits at the window
  std::string got;
  bool finished = false;
  EXPECT_TRUE(eventually([&] {
    auto d = a->drain_stream(pair->far_stream);
    got.append(d->bytes);
    finished = d->finished;
    return finished;
  }));
  sender.join();
  EXPECT_EQ(got.size(), piece.size() * 4);
  auto back = a->drain_stream(pair->far_stream);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->bytes.empty());
  EXPECT_TRUE(back->finished);
}

TEST(NetHostQuic, ReplayMapsKeepTheLaterIdPerMinter) {
  auto a = make_host(loopback_options(false));
  ASSERT_TRUE(a);
  a->record_dial(proto::Minter::Legacy, 5, 1);
  a->record_dial(proto::Minter::Legacy, 5, 3);
  EXPECT_EQ(a->replayed_dial(proto::Minter::Legacy, 5), 3U);
  EXPECT_FALSE(a->replayed_open(proto::Minter::Legacy, 5));
  a->record_open(proto::Minter::Legacy, 5, 9);
  EXPECT_EQ(a->replayed_open(proto::Minter::Legacy, 5), 9U);
}

}  // namespace
}  // namespace kyt::daemon

namespace kyt::daemon {
namespace {

// A client that does not read for now: small socket buffers, so its writer
// blocks after a few frames.
Sub stalled_sub() {
  Sub s;
  int small = 4096;
  ::setsockopt(s.client->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  return s;
}

TEST(NetHostQuic, AStalledSubscriberStopsNothingElseAndLosesNoChunk) {
  auto a = make_host(loopback_options(false));
  ASSERT_TRUE(a);
  auto slow_pair = a->open_loopback_pair();
  auto live_pair = a->open_loopback_pair();
  ASSERT_TRUE(slow_pair && live_pair);
  Sub slow = stalled_sub();
  Sub live;
  ASSERT_TRUE(a->subscribe_stream(slow_pair->far_stream, slow.writer, 0));
  ASSERT_TRUE(a->subscribe_stream(live_pair->far_stream, live.writer, 0));
  EXPECT_TRUE(a->subscribe_presence(slow.writer, 0));

  const std::string piece(60000, 's');
  constexpr int kPieces = 120;
  std::thread sender([&] {
    for (int i = 0; i < kPieces; ++i) ASSERT_TRUE(a->send_on_stream(slow_pair->near_stream, bytes_of(piece), false));
    ASSERT_TRUE(a->send_on_stream(slow_pair->near_stream, {}, true));
  });
  // While the slow client reads nothing, another stream flows and presence
  // keeps being logged.
  ASSERT_TRUE(a->send_on_stream(live_pair->near_stream, bytes_of("still here"), true));
  EXPECT_EQ(live.next(), data_frame(live_pair->far_stream, 0, "still here"));
  EXPECT_EQ(live.next(), fmt::format(R"(net-stream-eof {{"stream_id":{},"next_seq":1}})", live_pair->far_stream));
  auto b = make_host(loopback_options(false));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(a->dial_bounded(addr_of(*b)));
  for (int i = 0; i < 3; ++i) a->submit_dial(addr_of(*b), "b");
  ASSERT_TRUE(eventually([&] {
    Sub probe;
    EXPECT_TRUE(a->subscribe_presence(probe.writer, 2));
    probe.client->set_read_deadline(std::chrono::steady_clock::now() + 200ms);
    const bool third = probe.next().find(R"("seq":2)") != std::string::npos;
    return third;
  }));

  // Once the slow client reads, every chunk arrives once, in order, then
  // the end.
  std::size_t bytes = 0;
  std::uint64_t want_seq = 0;
  for (;;) {
    auto f = proto::read_ipc_frame(*slow.client);
    ASSERT_TRUE(f) << f.error().message;
    if (f->kind == "net-presence-event") continue;
    auto rec = json::from_value<proto::NetStreamData>(f->payload);
    if (f->kind == "net-stream-eof") {
      EXPECT_EQ(json::to_string(f->payload), fmt::format(R"({{"stream_id":{},"next_seq":{}}})", slow_pair->far_stream, want_seq));
      break;
    }
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->seq, want_seq++);
    bytes += proto::base64_decode(rec->data_b64)->size();
  }
  sender.join();
  EXPECT_EQ(bytes, piece.size() * kPieces);
}

}  // namespace
}  // namespace kyt::daemon

namespace kyt::daemon {
namespace {

TEST(SubnetSeedSource, UndecodableSeedsAreLeftOutAndEpochZeroHasNoPrevious) {
  testing::TempDir dir;
  const std::string a(40, 'a'), b(40, 'b');
  std::ofstream(dir.path() / "subnet.json") << R"({"subnets":[)"
      << R"({"name":"bad","seed_hex":"xyz","epoch":3,"created":"1"},)"
      << R"({"name":"zero","seed_hex":")" << a << R"(","epoch":0,"prev_seed_hex":")" << b << R"(","created":"1"},)"
      << R"({"name":"home","seed_hex":")" << a << R"(","epoch":4,"prev_seed_hex":")" << b << R"(","created":"1"}]})";
  auto seeds = subnet_seed_source(dir.path() / "subnet.json");
  ASSERT_EQ(seeds.size(), 2U);
  EXPECT_EQ(seeds[0].name, "zero");
  EXPECT_FALSE(seeds[0].previous);
  EXPECT_EQ(seeds[1].name, "home");
  EXPECT_EQ(seeds[1].seed[0], 0xaa);
  ASSERT_TRUE(seeds[1].previous);
  EXPECT_EQ((*seeds[1].previous)[0], 0xbb);
  EXPECT_EQ(seeds[1].previous_epoch, 3U);
  EXPECT_TRUE(subnet_seed_source(dir.path() / "missing.json").empty());
}

}  // namespace
}  // namespace kyt::daemon

namespace kyt::daemon {
namespace {

TEST(NetHostQuic, ContextsTakeTheHooksInstalledBeforeThem) {
  auto a = make_host(loopback_options(false));
  ASSERT_TRUE(a);
  const net::ConnContext before = a->conn_context();
  a->set_membership_hooks(pairing::MembershipHooks{});
  EXPECT_FALSE(before.hooks.has_value());
  const net::ConnContext after = a->conn_context();
  EXPECT_NE(std::any_cast<pairing::MembershipHooks>(&after.hooks), nullptr);
  // Dials always run the proof, with this node's seeds or none.
  EXPECT_TRUE(before.seed_source);

  // Hooks given with the options are in place before the host accepts
  // anything: the first connection it takes in is proved with them.
  auto seen = std::make_shared<std::atomic<int>>(-1);
  auto options = loopback_options(false);
  options.membership_hooks = pairing::MembershipHooks{};
  options.serve_accepted = [seen](std::shared_ptr<net::Connection> conn, net::ConnContext ctx) {
    seen->store(std::any_cast<pairing::MembershipHooks>(&ctx.hooks) != nullptr ? 1 : 0);
    conn->close(0, "");
  };
  auto b = make_host(std::move(options));
  // A dialer whose proof passes keeps its connection open until B takes it
  // in; one that fails its proof may drop it before B's accept sees it.
  auto dialer = make_host(loopback_options(true));
  ASSERT_TRUE(b && dialer);
  (void)dialer->dial_bounded(addr_of(*b));
  EXPECT_TRUE(eventually([&] { return seen->load() != -1; }));
  EXPECT_EQ(seen->load(), 1);
}

}  // namespace
}  // namespace kyt::daemon

namespace kyt::daemon {
namespace {

std::optional<proto::NetStreamInfo> row_of(QuicNetHost& host, std::uint64_t id) {
  for (const auto& r : host.stream_infos())
    if (r.stream_id == id) return r;
  return std::nullopt;
}

// A finished row goes five minutes after its end was read, also when no
// reader ever took it while its connection lives on.
TEST(NetHostQuic, FinishedRowsGoFiveMinutesAfterTheirEnd) {
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  auto options = loopback_options(false);
  options.now = [offset] { return net::Clock::now() + std::chrono::seconds(offset->load()); };
  auto a = make_host(std::move(options));
  ASSERT_TRUE(a);
  auto seen = a->open_loopback_pair();
  auto unseen = a->open_loopback_pair();
  ASSERT_TRUE(seen && unseen);
  ASSERT_TRUE(a->send_on_stream(seen->near_stream, bytes_of("x"), true));
  ASSERT_TRUE(a->send_on_stream(unseen->near_stream, bytes_of("y"), true));
  ASSERT_TRUE(eventually([&] { return row_of(*a, seen->far_stream)->finished && row_of(*a, unseen->far_stream)->finished; }));
  Sub reader;
  ASSERT_TRUE(a->subscribe_stream(seen->far_stream, reader.writer, 0));
  EXPECT_EQ(reader.next(), data_frame(seen->far_stream, 0, "x"));

  offset->store(4 * 60);
  a->prune_finished_streams();
  EXPECT_TRUE(row_of(*a, seen->far_stream));
  EXPECT_TRUE(row_of(*a, unseen->far_stream));
  // Until it goes, a late reader replays it from 0.
  Sub late;
  ASSERT_TRUE(a->subscribe_stream(seen->far_stream, late.writer, 0));
  EXPECT_EQ(late.next(), data_frame(seen->far_stream, 0, "x"));

  offset->store(6 * 60);
  a->prune_finished_streams();
  EXPECT_FALSE(row_of(*a, seen->far_stream));
  EXPECT_FALSE(row_of(*a, unseen->far_stream));  // nobody took its end, and its connection lives
  EXPECT_TRUE(row_of(*a, seen->near_stream));      // not finished
}

}  // namespace
}  // namespace kyt::daemon

namespace kyt::daemon {
namespace {

// What a subscriber read up to the end of a stream.
struct ReadToEnd {
  std::uint64_t first_seq = 0, next_seq = 0;
  std::size_t bytes = 0;
  bool in_order = true;
  std::string text;  // what was read, when asked for
};

ReadToEnd read_to_end(Sub& sub, bool keep_text = false) {
  ReadToEnd out;
  bool first = true;
  for (;;) {
    auto f = proto::read_ipc_frame(*sub.client);
    if (!f || f->kind == "net-stream-eof") return out;
    auto rec = json::from_value<proto::NetStreamData>(f->payload);
    if (!rec) return out;
    if (first) out.first_seq = out.next_seq = rec->seq;
    first = false;
    out.in_order = out.in_order && rec->seq == out.next_seq;
    out.next_seq = rec->seq + 1;
    const auto bytes = proto::base64_decode(rec->data_b64);
    out.bytes += bytes->size();
    if (keep_text) out.text.append(bytes->begin(), bytes->end());
  }
}

// What `reader` read while `pieces` copies of `piece` were sent into
// `stream` and the stream ended, and the most the host retained meanwhile.
struct Flowed {
  ReadToEnd got;
  std::uint64_t most_retained = 0;
};

Flowed flow_through(QuicNetHost& host, std::uint64_t stream, Sub& reader, const std::string& piece, int pieces) {
  Flowed out;
  std::thread sender([&] {
    for (int i = 0; i < pieces; ++i) {
      ASSERT_TRUE(host.send_on_stream(stream, bytes_of(piece), false));
      out.most_retained = std::max(out.most_retained, host.retained_bytes());
    }
    ASSERT_TRUE(host.send_on_stream(stream, {}, true));
  });
  out.got = read_to_end(reader);
  sender.join();
  return out;
}

// A followed stream keeps only the newest chunks it handed on: a transfer
// far larger than the tail costs the tail, its reader still gets every
// chunk once, in order, and a second subscription from seq 0 replays the
// tail (the gap before it shows).
TEST(NetHostQuic, AFollowedStreamReleasesHandedChunksBeyondItsTail) {
  auto options = loopback_options(false);
  options.handed_tail = 200'000;
  auto a = make_host(std::move(options));
  ASSERT_TRUE(a);
  auto pair = a->open_loopback_pair();
  ASSERT_TRUE(pair);
  Sub reader;
  ASSERT_TRUE(a->subscribe_stream(pair->near_stream, reader.writer, 0));
  const std::string piece(60'000, 'r');
  constexpr int kPieces = 60;
  const auto [got, most_retained] = flow_through(*a, pair->far_stream, reader, piece, kPieces);
  EXPECT_EQ(got.first_seq, 0u);
  EXPECT_TRUE(got.in_order);
  EXPECT_EQ(got.bytes, piece.size() * kPieces);
  // The tail plus at most one chunk on its way in.
  EXPECT_LE(most_retained, 200'000u + 65'536u);
  EXPECT_LE(a->retained_bytes(), 200'000u);

  Sub again;
  ASSERT_TRUE(a->subscribe_stream(pair->near_stream, again.writer, 0));
  const ReadToEnd replay = read_to_end(again);
  EXPECT_GT(replay.first_seq, 0u);
  EXPECT_TRUE(replay.in_order);
  EXPECT_EQ(replay.next_seq, got.next_seq);
}

// A stream the peer opened is read once, by one subscriber that reads on
// from its first line: a transfer into it far larger than the tail costs
// the tail too, and its reader gets every chunk once, in order.
TEST(NetHostQuic, APeerOpenedStreamKeepsOnlyItsTailUnderItsOneReader) {
  auto options = loopback_options(false);
  options.handed_tail = 200'000;
  auto a = make_host(std::move(options));
  ASSERT_TRUE(a);
  auto pair = a->open_loopback_pair();
  ASSERT_TRUE(pair);
  const auto row = row_of(*a, pair->far_stream);
  ASSERT_TRUE(row);
  ASSERT_FALSE(row->initiated_locally);
  Sub reader;
  ASSERT_TRUE(a->subscribe_stream(pair->far_stream, reader.writer, 0));
  const std::string piece(60'000, 'p');
  constexpr int kPieces = 60;
  const auto [got, most_retained] = flow_through(*a, pair->near_stream, reader, piece, kPieces);
  EXPECT_EQ(got.first_seq, 0u);
  EXPECT_TRUE(got.in_order);
  EXPECT_EQ(got.bytes, piece.size() * kPieces);
  EXPECT_LE(most_retained, 200'000u + 65'536u);
  EXPECT_LE(a->retained_bytes(), 200'000u);
}

}  // namespace
}  // namespace kyt::daemon

namespace kyt::daemon {
namespace {

// A stream nobody follows yet (a peer's request its service has not
// subscribed to) never loses a chunk: once the host's budget is spent its
// reader stops taking more in, which holds the sender back, while a
// followed stream flows on; a late subscriber from seq 0 gets every byte.
TEST(NetHostQuic, AStreamNobodyFollowsHoldsItsSenderBackAndLosesNothing) {
  auto options = loopback_options(false);
  options.retained_budget = 150'000;
  auto a = make_host(std::move(options));
  ASSERT_TRUE(a);
  auto loose = a->open_loopback_pair();
  auto followed = a->open_loopback_pair();
  ASSERT_TRUE(loose && followed);
  std::string sent;
  for (char c = 'a'; c < 'i'; ++c) sent += std::string(60'000, c);
  std::atomic<bool> sender_done = false;
  std::thread sender([&] {
    for (std::size_t at = 0; at < sent.size(); at += 60'000)
      EXPECT_TRUE(a->send_on_stream(loose->near_stream, bytes_of(std::string_view(sent).substr(at, 60'000)), false));
    EXPECT_TRUE(a->send_on_stream(loose->near_stream, {}, true));
    sender_done = true;
  });
  // Held back, or (were chunks dropped) everything taken in and trimmed.
  ASSERT_TRUE(eventually([&] {
    return a->readers_held() > 0 || (sender_done && a->retained_bytes() <= 150'000);
  }));
  EXPECT_FALSE(sender_done);
  EXPECT_LT(a->retained_bytes(), 150'000u + 65'536u);

  // The spent budget does not stop a stream whose reader keeps up.
  Sub reader;
  ASSERT_TRUE(a->subscribe_stream(followed->far_stream, reader.writer, 0));
  const std::string piece(60'000, 'f');
  const auto [got, most_retained] = flow_through(*a, followed->near_stream, reader, piece, 10);
  EXPECT_EQ(got.first_seq, 0u);
  EXPECT_TRUE(got.in_order);
  EXPECT_EQ(got.bytes, piece.size() * 10);

  Sub late;
  ASSERT_TRUE(a->subscribe_stream(loose->far_stream, late.writer, 0));
  const ReadToEnd all = read_to_end(late, true);
  sender.join();
  EXPECT_EQ(all.first_seq, 0u);
  EXPECT_TRUE(all.in_order);
  EXPECT_TRUE(all.text == sent) << all.text.size() << " bytes of " << sent.size();
  EXPECT_EQ(a->readers_held(), 0u);
}

// Once a stream is done both ways its bytes go at once, not when its row is
// pruned minutes later (a serving connection that stays open for the next
// stream stays its subscriber); until this node ends its own direction a
// second reader still replays it from seq 0.
TEST(NetHostQuic, AStreamDoneBothWaysReleasesItsBytes) {
  auto a = make_host(loopback_options(false));
  ASSERT_TRUE(a);
  auto pair = a->open_loopback_pair();
  ASSERT_TRUE(pair);
  const std::string request(150'000, 'q');
  ASSERT_TRUE(a->send_on_stream(pair->near_stream, bytes_of(request), true));
  {
    Sub peek;
    ASSERT_TRUE(a->subscribe_stream(pair->far_stream, peek.writer, 0));
    EXPECT_EQ(read_to_end(peek).bytes, request.size());
    a->unsubscribe_stream(pair->far_stream, peek.writer);
  }
  Sub service;
  ASSERT_TRUE(a->subscribe_stream(pair->far_stream, service.writer, 0));
  const ReadToEnd again = read_to_end(service);
  EXPECT_EQ(again.first_seq, 0u);
  EXPECT_EQ(again.bytes, request.size());
  EXPECT_GE(a->retained_bytes(), request.size());

  ASSERT_TRUE(a->send_on_stream(pair->far_stream, bytes_of("done\n"), true));
  EXPECT_LT(a->retained_bytes(), request.size());
  Sub asker;
  ASSERT_TRUE(a->subscribe_stream(pair->near_stream, asker.writer, 0));
  EXPECT_EQ(read_to_end(asker).bytes, 5u);
  EXPECT_EQ(a->retained_bytes(), 0u);
  // The rows stay, ended.
  EXPECT_TRUE(row_of(*a, pair->far_stream)->finished);
}

}  // namespace
}  // namespace kyt::daemon

namespace kyt::daemon {
namespace {

// A stream whose connection goes before the peer ended it ends with the
// failure named: only the peer's own end (with no "error") says it sent all
// it meant to. A stream nobody subscribed to yet keeps that failure with its
// end, and the subscriber that comes later is told it too.
TEST(NetHostQuic, AStreamWhoseConnectionGoesEndsWithTheFailureNotAsFinished) {
  for (const bool subscribed_first : {true, false}) {
    SCOPED_TRACE(subscribed_first ? "subscribed before the connection goes" : "subscribed once the stream ended");
    auto a = make_host(loopback_options(true));
    auto b = make_host(loopback_options(true));
    ASSERT_TRUE(a && b);
    auto dialed = a->dial_bounded(addr_of(*b));
    ASSERT_TRUE(dialed) << dialed.error().message;
    auto opened = a->open_stream(dialed->conn_id);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(a->send_on_stream(*opened, bytes_of("half"), false));
    ASSERT_TRUE(eventually([&] { return !b->peer_stream_ids(1).empty(); }));
    const std::uint64_t far = *b->peer_stream_ids(1).begin();
    Sub b_reader;
    if (subscribed_first) {
      ASSERT_TRUE(b->subscribe_stream(far, b_reader.writer, 0));
      EXPECT_EQ(b_reader.next(), data_frame(far, 0, "half"));
    }

    a.reset();  // its endpoint closes, and the connection with it
    if (!subscribed_first) {
      ASSERT_TRUE(eventually([&] { return row_of(*b, far)->finished; }));
      ASSERT_TRUE(b->subscribe_stream(far, b_reader.writer, 0));
      EXPECT_EQ(b_reader.next(), data_frame(far, 0, "half"));
    }
    const std::string end = b_reader.next();
    EXPECT_TRUE(end.starts_with(fmt::format(R"(net-stream-eof {{"stream_id":{},"next_seq":1,"error":")", far))) << end;
  }
}

// A stream held back for want of a subscriber still sees its connection
// end: its reader takes in what came and ends the stream, as any reader
// does when its peer goes.
TEST(NetHostQuic, AHeldStreamWhoseConnectionEndsIsReadToItsEnd) {
  auto a = make_host(loopback_options(true));
  auto b_options = loopback_options(true);
  b_options.retained_budget = 150'000;
  auto b = make_host(std::move(b_options));
  ASSERT_TRUE(a && b);
  auto dialed = a->dial_bounded(addr_of(*b));
  ASSERT_TRUE(dialed) << dialed.error().message;
  auto opened = a->open_stream(dialed->conn_id);
  ASSERT_TRUE(opened);
  const std::string piece(60'000, 'h');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(a->send_on_stream(*opened, bytes_of(piece), false));
  ASSERT_TRUE(eventually([&] { return b->readers_held() > 0; }));
  const std::uint64_t far = *b->peer_stream_ids(1).begin();
  EXPECT_FALSE(row_of(*b, far)->finished);

  a.reset();  // its endpoint closes, and the connection with it
  ASSERT_TRUE(eventually([&] { return row_of(*b, far)->finished; }));
  // The reader gives back its hold just after it ends the row.
  EXPECT_TRUE(eventually([&] { return b->readers_held() == 0u; }));
}

// The first connection of a subnet comes from a peer that may have been
// removed while this node was away: its streams are served only once the
// subnet's other member was heard, through a dial of its own, or could not
// be reached within the bound.
TEST(NetHostQuic, StreamsOfTheFirstConnectionWaitUntilTheOtherMembersWereHeard) {
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "the member answers" : "the member is out of reach");
    auto member = make_host(loopback_options(true));
    ASSERT_TRUE(member);
    auto [silent, silent_addr] = silent_udp();
    proto::PeerAddr member_addr = addr_of(*member);
    if (!reachable) member_addr.addrs = {silent_addr};
    // The dial to the member proves slowly, and says when it is done.
    auto proof = std::make_shared<ProofDouble>();
    auto heard = std::make_shared<std::atomic<bool>>(false);
    proof->during = [heard] {
      std::this_thread::sleep_for(300ms);
      *heard = true;
    };
    auto options = loopback_options(true);
    options.proof = proof;
    options.level_bound = 1500ms;
    options.level_peers = [member_addr](const std::string& subnet) {
      return subnet == "home" ? std::vector<proto::PeerAddr>{member_addr} : std::vector<proto::PeerAddr>{};
    };
    auto node = make_host(std::move(options));
    auto peer = make_host(loopback_options(true));
    ASSERT_TRUE(node && peer);

    const auto start = std::chrono::steady_clock::now();
    auto conn = peer->dial_bounded(addr_of(*node));
    ASSERT_TRUE(conn) << conn.error().message;
    auto opened = peer->open_stream(conn->conn_id);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(peer->send_on_stream(*opened, bytes_of("from the peer"), false));
    ASSERT_TRUE(eventually([&] {
      const auto rows = node->stream_infos();
      return std::ranges::any_of(rows, [](const proto::NetStreamInfo& r) { return !r.initiated_locally; });
    }));
    const auto waited = std::chrono::steady_clock::now() - start;
    if (reachable) {
      EXPECT_TRUE(*heard);
      EXPECT_GE(waited, 300ms);
    } else {
      EXPECT_GE(waited, 1400ms);
    }
  }
}

// A peer this node removes from every subnet its connection was proved for
// loses that connection: its next dial runs the exchange, which refuses it.
TEST(NetHostQuic, AConnectionOfAPeerRemovedSinceItWasProvedIsClosed) {
  auto removed = std::make_shared<std::atomic<bool>>(false);
  auto options = loopback_options(true);
  options.removal_mark = [removed] { return std::string(*removed ? "removed" : ""); };
  pairing::MembershipHooks hooks;
  hooks.roster_verdict = [removed](std::string_view, std::string_view subnet) {
    return *removed && subnet == "home" ? pairing::MemberStanding::Tombstoned : pairing::MemberStanding::Member;
  };
  options.membership_hooks = hooks;
  auto a = make_host(std::move(options));
  auto b = make_host(loopback_options(true));
  ASSERT_TRUE(a && b);
  auto dialed = b->dial_bounded(addr_of(*a));
  ASSERT_TRUE(dialed) << dialed.error().message;
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 1; }));
  std::this_thread::sleep_for(1500ms);  // housekeeping passes with nothing removed
  EXPECT_EQ(b->conn_count(), 1U);
  *removed = true;
  EXPECT_TRUE(eventually([&] { return a->conn_count() == 0 && b->conn_count() == 0; }));
}

}  // namespace
}  // namespace kyt::daemon
