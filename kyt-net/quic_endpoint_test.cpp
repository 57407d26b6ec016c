#include "kyt-net/quic_endpoint.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "kyt-net/node_key_test_support.h"
#include "kyt-net/sock_addr.h"
#include "kyt-platform/unique_fd.h"
#include "kyt-proto/node_key.h"
#include "test-support/eventually.h"
#include "test-support/lossy_udp_forwarder.h"

namespace kyt::net {
namespace {

using namespace std::chrono_literals;
using kyt::testing::eventually;

const std::string PAIR = "kyt-core/pair/0";

Deadline in(std::chrono::milliseconds d) { return Clock::now() + d; }

proto::SocketAddr addr(const std::string& t) { return *proto::SocketAddr::parse(t); }

struct Node {
  std::shared_ptr<Endpoint> ep;
  explicit Node(std::vector<std::string> alpns = {NET, PAIR}, TransportConfig cfg = quic_transport_config(),
                std::vector<proto::SocketAddr> at = {addr("127.0.0.1:0"), addr("[::1]:0")}) {
    auto r = Endpoint::bind(random_secret(), std::move(alpns), at, cfg);
    EXPECT_TRUE(r.has_value()) << r.error();
    ep = *r;
  }
  proto::SocketAddr at(bool v6) const {
    for (auto a : ep->bound_addrs())
      if (a.v6 == v6) return a;
    return {};
  }
};

std::vector<std::uint8_t> read_all(Stream& s) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = s.read(buf, in(20s));
    if (!n || *n == 0) {
      EXPECT_TRUE(n.has_value()) << n.error();
      return out;
    }
    out.insert(out.end(), buf, buf + *n);
  }
}

// One stream from `a` to `b` through `path`: the far end's reader runs at
// once and gives back everything the stream carried. The connection lives
// as long as the stream's holder.
struct ForwardedStream {
  std::shared_ptr<Stream> s;
  std::future<std::vector<std::uint8_t>> received;
  std::shared_ptr<Connection> conn;
};
ForwardedStream stream_through(Node& a, Node& b, testing::LossyUdpForwarder& path) {
  auto conn = a.ep->connect(addr(path.address()), b.ep->id(), NET, in(20s));
  EXPECT_TRUE(conn.has_value()) << conn.error().text;
  if (!conn) return {};
  auto peer = b.ep->accept(in(10s));
  EXPECT_TRUE(peer);
  if (!peer) return {};
  // A transfer through a lossy path can outlast the unproven deadline on a
  // busy machine; these tests are about the stream, not admission.
  peer->admit();
  ForwardedStream f;
  f.conn = *conn;
  f.received = std::async(std::launch::async, [peer] {
    auto s = peer->accept_stream(in(20s));
    EXPECT_TRUE(s.has_value());
    return s ? read_all(**s) : std::vector<std::uint8_t>{};
  });
  auto s = (*conn)->open_stream(in(10s));
  EXPECT_TRUE(s.has_value());
  if (s) f.s = *s;
  return f;
}

class BothFamilies : public ::testing::TestWithParam<bool> {};

TEST_P(BothFamilies, MutualIdsAlpnEchoAndCloseReason) {
  Node a, b;
  bool v6 = GetParam();
  auto server = std::async(std::launch::async, [&] {
    auto conn = b.ep->accept(in(10s));
    EXPECT_TRUE(conn);
    if (!conn) return;
    EXPECT_EQ(conn->peer_id(), a.ep->id());
    EXPECT_EQ(conn->alpn(), PAIR);
    auto s = conn->accept_stream(in(10s));
    ASSERT_TRUE(s.has_value()) << s.error();
    auto data = read_all(**s);
    ASSERT_TRUE((*s)->write(data, in(20s)).has_value());
    ASSERT_TRUE((*s)->finish().has_value());
    auto info = conn->wait_closed(in(10s));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->by_peer);
    EXPECT_TRUE(info->application);
    EXPECT_EQ(info->code, 1u);
    EXPECT_EQ(info->reason, "pairing busy");
  });
  auto conn = a.ep->connect(b.at(v6), b.ep->id(), PAIR, in(10s));
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  EXPECT_EQ((*conn)->peer_id(), b.ep->id());
  EXPECT_EQ((*conn)->alpn(), PAIR);
  EXPECT_EQ((*conn)->remote_addr(), b.at(v6));
  auto s = (*conn)->open_stream(in(10s));
  ASSERT_TRUE(s.has_value());
  std::vector<std::uint8_t> payload(300'000);
  randombytes_buf(payload.data(), payload.size());
  ASSERT_TRUE((*s)->write(payload, in(20s)).has_value());
  ASSERT_TRUE((*s)->finish().has_value());
  EXPECT_EQ(read_all(**s), payload);
  (*conn)->close(1, "pairing busy");
  server.get();
}

INSTANTIATE_TEST_SUITE_P(Loopback, BothFamilies, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "IPv6" : "IPv4"; });

TEST(QuicRefusal, PinMismatchX509KeylessAndForeignAlpn) {
  Node server({NET});
  struct Row {
    const char* name;
    ClientIdentity identity;
    bool wrong_pin;
    std::string alpn;
    bool want_mismatch;
    std::string want_text;
  };
  const Row rows[] = {
      {"pin mismatch", ClientIdentity::RawKey, true, NET, true, "node id mismatch"},
      {"x509 client", ClientIdentity::X509, false, NET, false, "TLS alert 42"},
      {"keyless client", ClientIdentity::None, false, NET, false, "TLS alert 116"},
      {"foreign alpn", ClientIdentity::RawKey, false, "kyt-core/other/0", false, "TLS alert 120"},
  };
  for (const auto& r : rows) {
    TransportConfig cfg = quic_transport_config();
    cfg.client_identity = r.identity;
    Node client({NET}, cfg);
    auto pin = r.wrong_pin ? Node({NET}).ep->id() : server.ep->id();
    auto conn = client.ep->connect(server.at(false), pin, r.alpn, in(10s));
    ASSERT_FALSE(conn.has_value()) << r.name;
    EXPECT_EQ(conn.error().id_mismatch, r.want_mismatch) << r.name;
    EXPECT_NE(conn.error().text.find(r.want_text), std::string::npos) << r.name << ": " << conn.error().text;
    // The acceptor keeps nothing: no connection is offered, none remains.
    EXPECT_EQ(server.ep->accept(in(50ms)), nullptr) << r.name;
    EXPECT_TRUE(eventually([&] { return server.ep->connection_count() == 0; })) << r.name;
    EXPECT_TRUE(eventually([&] { return client.ep->connection_count() == 0; })) << r.name;
  }
}

TEST(QuicSettings, SystemDefaultsAreIdleSixtyKeepAliveFifteen) {
  auto cfg = quic_transport_config();
  EXPECT_EQ(cfg.idle_timeout, 60s);
  EXPECT_EQ(cfg.keep_alive, 15s);
  EXPECT_GT(cfg.initial_rtt, 0ms);
  EXPECT_LE(cfg.initial_rtt, 50ms);
}

TEST(QuicLifecycle, KeepAliveHoldsQuietConnectionAndIdleEndsVanishedPeer) {
  TransportConfig cfg = quic_transport_config();
  cfg.idle_timeout = 1000ms;
  cfg.keep_alive = 200ms;
  Node a({NET}, cfg), b({NET}, cfg);
  testing::LossyUdpForwarder path("127.0.0.1", b.at(false).port, {});
  auto conn = a.ep->connect(addr(path.address()), b.ep->id(), NET, in(10s));
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  auto accepted = b.ep->accept(in(10s));
  ASSERT_TRUE(accepted);
  // Quiet for three idle periods: keep-alives hold it open.
  EXPECT_FALSE((*conn)->wait_closed(in(3000ms)));
  EXPECT_FALSE(accepted->is_closed());
  // The peer vanishes without a word: the idle timer ends the connection.
  auto t0 = Clock::now();
  path.set_blackhole(true);
  auto info = (*conn)->wait_closed(in(20s));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->idle);
  EXPECT_GE(Clock::now() - t0, 900ms);
}

TEST(QuicLifecycle, LastHeardAdvancesWithKeepAlivesAndEndsWithTheConnection) {
  TransportConfig cfg = quic_transport_config();
  cfg.keep_alive = 200ms;
  Node a({NET}, cfg), b({NET}, cfg);
  auto conn = a.ep->connect(b.at(false), b.ep->id(), NET, in(10s));
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  auto accepted = b.ep->accept(in(10s));
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*conn)->keep_alive(), 200ms);
  auto first = (*conn)->last_heard();
  ASSERT_TRUE(first);
  EXPECT_LE(*first, Clock::now());
  // Quiet, yet the keep-alives' answers keep it fresh.
  EXPECT_TRUE(eventually([&] {
    auto h = (*conn)->last_heard();
    return h && *h > *first + 300ms;
  }));
  // Closing on either side ends it at once for the closer, soon for the peer.
  accepted->close(0, "bye");
  EXPECT_FALSE(accepted->last_heard());
  EXPECT_TRUE(eventually([&] { return !(*conn)->last_heard(); }));
}

// Runs in a forked child: binds with `key` on a loopback port, reports the
// port through `fd`, echoes one stream, then waits to be killed.
[[noreturn]] void echo_once_then_hang(const proto::KeyBytes& key, int fd) {
  auto ep = Endpoint::bind(key, {NET}, {addr("127.0.0.1:0")}, quic_transport_config());
  if (!ep) ::_exit(2);
  std::uint16_t port = (*ep)->bound_addrs().at(0).port;
  if (::write(fd, &port, sizeof port) != sizeof port) ::_exit(3);
  auto conn = (*ep)->accept(in(30s));
  if (!conn) ::_exit(4);
  auto s = conn->accept_stream(in(30s));
  if (!s) ::_exit(5);
  std::vector<std::uint8_t> got;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = (*s)->read(buf, in(30s));
    if (!n) ::_exit(6);
    if (*n == 0) break;
    got.insert(got.end(), buf, buf + *n);
  }
  if (!(*s)->write(got, in(30s)) || !(*s)->finish()) ::_exit(7);
  for (;;) ::pause();
}

// A node that dies without a word and comes back with the same key and port
// resets the connections it lost when their next packet reaches it, well
// before the 60 s idle timer would end them: a packet with data, and also
// the small keep-alive an otherwise quiet connection sends.
void expect_reset_after_restart(bool send_after) {
  SCOPED_TRACE(send_after ? "a send" : "keep-alives only");
  const auto key = random_secret();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    echo_once_then_hang(key, fds[1]);
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(fds[0]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};

  TransportConfig cfg = quic_transport_config();
  if (!send_after) cfg.keep_alive = 300ms;
  Node a({NET}, cfg);
  proto::SocketAddr b_at = addr("127.0.0.1:" + std::to_string(port));
  auto conn = a.ep->connect(b_at, proto::signing_key_from_secret(key).verifying_key().bytes(), NET, in(10s));
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  auto s = (*conn)->open_stream(in(10s));
  ASSERT_TRUE(s.has_value());
  const std::string hello = "before the crash";
  ASSERT_TRUE((*s)->write({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}, in(10s)));
  ASSERT_TRUE((*s)->finish());
  auto echoed = read_all(**s);
  EXPECT_EQ(std::string(echoed.begin(), echoed.end()), hello);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  reap.pid = -1;
  ASSERT_FALSE((*conn)->is_closed());
  auto restarted = Endpoint::bind(key, {NET}, {b_at}, quic_transport_config());
  ASSERT_TRUE(restarted.has_value()) << restarted.error();

  if (send_after) {
    auto s2 = (*conn)->open_stream(in(10s));
    if (s2) (void)(*s2)->write(std::vector<std::uint8_t>(200, 7), in(1s));
  }
  auto info = (*conn)->wait_closed(in(20s));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->idle);
  EXPECT_FALSE((*conn)->last_heard());
  EXPECT_EQ((*restarted)->connection_count(), 0u);
}

TEST(QuicLifecycle, RestartedNodeResetsConnectionsItLost) {
  for (bool send_after : {true, false}) expect_reset_after_restart(send_after);
}

// Runs in a forked child: binds with `key` on a loopback port, reports the
// port through `fd`, dials `peer` at `at` and has one stream echoed, then
// waits to be killed.
[[noreturn]] void dial_once_then_hang(const proto::KeyBytes& key, const proto::SocketAddr& at,
                                      const proto::KeyBytes& peer, int fd) {
  auto ep = Endpoint::bind(key, {NET}, {addr("127.0.0.1:0")}, quic_transport_config());
  if (!ep) ::_exit(2);
  std::uint16_t port = (*ep)->bound_addrs().at(0).port;
  auto conn = (*ep)->connect(at, peer, NET, in(10s));
  if (!conn) ::_exit(3);
  auto s = (*conn)->open_stream(in(10s));
  if (!s || !(*s)->write(std::vector<std::uint8_t>(16, 1), in(10s)) || !(*s)->finish()) ::_exit(4);
  std::uint8_t buf[64];
  std::size_t got = 0;
  for (;;) {
    auto n = (*s)->read(buf, in(10s));
    if (!n) ::_exit(5);
    if (*n == 0) break;
    got += *n;
  }
  if (got != 16 || ::write(fd, &port, sizeof port) != sizeof port) ::_exit(6);
  for (;;) ::pause();
}

// The same for a node that dialled: the id the listening side sends to is
// the dialler's first one, for which no reset token exists, so the
// restarted node's reset cannot be checked. The listening side probes the
// connection on it instead, and ends it when nothing answers the probe,
// within seconds, not after the idle timer: after a send, and also after
// the keep-alive of a quiet connection.
void expect_lost_after_dialler_restart(bool send_after) {
  SCOPED_TRACE(send_after ? "a send" : "keep-alives only");
  TransportConfig cfg = quic_transport_config();
  if (!send_after) cfg.keep_alive = 300ms;
  Node a({NET}, cfg);
  const auto key = random_secret();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    dial_once_then_hang(key, a.at(false), a.ep->id(), fds[1]);
  }
  ::close(fds[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  auto conn = a.ep->accept(in(10s));
  ASSERT_TRUE(conn);
  conn->admit();
  auto s = conn->accept_stream(in(10s));
  ASSERT_TRUE(s.has_value());
  auto got = read_all(**s);
  ASSERT_TRUE((*s)->write(got, in(10s)));
  ASSERT_TRUE((*s)->finish());
  std::uint16_t port = 0;
  ASSERT_EQ(::read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(fds[0]);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  reap.pid = -1;
  ASSERT_FALSE(conn->is_closed());
  auto restarted = Endpoint::bind(key, {NET}, {addr("127.0.0.1:" + std::to_string(port))}, quic_transport_config());
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  const auto back = Clock::now();
  if (send_after) {
    auto s2 = conn->open_stream(in(10s));
    if (s2) (void)(*s2)->write(std::vector<std::uint8_t>(200, 7), in(1s));
  }
  auto info = conn->wait_closed(in(20s));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->idle);
  EXPECT_EQ(info->reason, kPeerLostReason);
  EXPECT_LT(Clock::now() - back, send_after ? 5s : 6s);
  EXPECT_EQ((*restarted)->connection_count(), 0u);
}

TEST(QuicLifecycle, RestartedDiallerEndsTheConnectionItLostOnAProbe) {
  for (bool send_after : {true, false}) expect_lost_after_dialler_restart(send_after);
}

// A probe of a connection whose peer is there: the ping is answered, the
// connection stays open well past the probe's grace, also through a
// lossy path, and a probe may come again.
TEST(QuicLifecycle, AProbeOfALivePeerIsAnsweredAndEndsNothing) {
  Node a({NET}), b({NET});
  testing::LossyUdpForwarder path("127.0.0.1", b.at(false).port, {.loss = 0.2});
  auto conn = a.ep->connect(addr(path.address()), b.ep->id(), NET, in(10s));
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  auto accepted = b.ep->accept(in(10s));
  ASSERT_TRUE(accepted);
  for (int round = 0; round < 3; ++round) {
    const auto before = Clock::now();
    (*conn)->probe();
    accepted->probe();
    EXPECT_TRUE(eventually([&] {
      auto h = (*conn)->last_heard();
      return h && *h > before;
    }));
    EXPECT_FALSE((*conn)->wait_closed(in(1500ms))) << "round " << round;
    EXPECT_FALSE(accepted->is_closed()) << "round " << round;
  }
}

// A node that dies without a word and stays down: its host answers the
// connection's next packets that nothing listens on the port, and the
// connection ends on that within seconds, not after the 60 s idle timer:
// after a send, and also after the small keep-alive of a quiet connection.
void expect_unreachable_after_kill(bool send_after) {
  SCOPED_TRACE(send_after ? "a send" : "keep-alives only");
  const auto key = random_secret();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    echo_once_then_hang(key, fds[1]);
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(fds[0]);
  TransportConfig cfg = quic_transport_config();
  if (!send_after) cfg.keep_alive = 300ms;
  Node a({NET}, cfg);
  auto conn = a.ep->connect(addr("127.0.0.1:" + std::to_string(port)),
                            proto::signing_key_from_secret(key).verifying_key().bytes(), NET, in(10s));
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  auto s = (*conn)->open_stream(in(10s));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->write(std::vector<std::uint8_t>(16, 1), in(10s)));
  ASSERT_TRUE((*s)->finish());
  EXPECT_EQ(read_all(**s).size(), 16u);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const auto killed = Clock::now();
  if (send_after) {
    auto s2 = (*conn)->open_stream(in(10s));
    if (s2) (void)(*s2)->write(std::vector<std::uint8_t>(200, 7), in(1s));
  }
  auto info = (*conn)->wait_closed(in(20s));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->idle);
  EXPECT_EQ(info->reason, kPeerUnreachableReason);
  ::testing::Test::RecordProperty(send_after ? "closed_after_send_s" : "closed_after_keepalive_s",
                 std::to_string(std::chrono::duration<double>(Clock::now() - killed).count()));
}

TEST(QuicLifecycle, KilledNodeLeftDownEndsItsConnectionsOnThePortUnreachableAnswer) {
  for (bool send_after : {true, false}) expect_unreachable_after_kill(send_after);
}

// One port-unreachable answer does not end a connection whose peer still
// speaks: the peer's next packet outweighs it.
TEST(QuicLifecycle, APortUnreachableAnswerIsOutweighedByThePeersNextPacket) {
  TransportConfig cfg = quic_transport_config();
  cfg.keep_alive = 100ms;
  Node a({NET}, cfg), b({NET}, cfg);
  auto conn = a.ep->connect(b.at(false), b.ep->id(), NET, in(10s));
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  auto accepted = b.ep->accept(in(10s));
  ASSERT_TRUE(accepted);
  // A forged answer from b's host: "port unreachable" for a's own socket.
  platform::UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!raw) GTEST_SKIP() << "no raw socket here";
  const proto::SocketAddr a_at = a.at(false), b_at = b.at(false);
  std::uint8_t pkt[8 + 20 + 8]{};
  pkt[0] = 3;  // destination unreachable
  pkt[1] = 3;  // port unreachable
  std::uint8_t* ip = pkt + 8;  // the header of the datagram a sent to b
  ip[0] = 0x45;
  ip[3] = 28;
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  std::memcpy(ip + 12, a_at.ip.data(), 4);
  std::memcpy(ip + 16, b_at.ip.data(), 4);
  std::uint8_t* udp = ip + 20;
  udp[0] = static_cast<std::uint8_t>(a_at.port >> 8);
  udp[1] = static_cast<std::uint8_t>(a_at.port);
  udp[2] = static_cast<std::uint8_t>(b_at.port >> 8);
  udp[3] = static_cast<std::uint8_t>(b_at.port);
  udp[5] = 8;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < sizeof pkt; i += 2) sum += (pkt[i] << 8) | pkt[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  pkt[2] = static_cast<std::uint8_t>(~sum >> 8);
  pkt[3] = static_cast<std::uint8_t>(~sum);
  const RawSockAddr to = to_raw(a_at);
  for (int i = 0; i < 3; ++i) ASSERT_GT(::sendto(raw.get(), pkt, sizeof pkt, 0, to.get(), to.len), 0);
  EXPECT_FALSE((*conn)->wait_closed(in(2000ms)));
  EXPECT_FALSE(accepted->is_closed());
}

// Datagrams that `count` short packets under unknown connection ids, sent
// to `to` from one plain UDP socket, draw back (waiting a moment after each).
std::size_t resets_drawn(const proto::SocketAddr& to, int count) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  RawSockAddr from = to_raw(addr("127.0.0.1:0"));
  if (!fd || ::bind(fd.get(), from.get(), from.len) != 0) return 0;
  const RawSockAddr dest = to_raw(to);
  for (int i = 0; i < count; ++i) {
    std::uint8_t packet[64];
    randombytes_buf(packet, sizeof packet);
    packet[0] = 0x40 | (packet[0] & 0x3f);  // a short header: a packet of an established connection
    (void)::sendto(fd.get(), packet, sizeof packet, 0, dest.get(), dest.len);
  }
  std::size_t got = 0;
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 500) != 1) return got;
    std::uint8_t buf[256];
    if (::recv(fd.get(), buf, sizeof buf, 0) > 0) ++got;
  }
}

// Packets under ids this node does not know draw a stateless reset each,
// up to the bound of a window; a new window allows more.
TEST(QuicLifecycle, StatelessResetsAreBoundedPerWindow) {
  TransportConfig bounded = quic_transport_config();
  bounded.max_resets_per_window = 5;
  bounded.reset_window = 10min;
  Node server({NET}, bounded, {addr("127.0.0.1:0")});
  EXPECT_EQ(resets_drawn(server.at(false), 20), 5u);
  EXPECT_EQ(resets_drawn(server.at(false), 20), 0u) << "the window's allowance is spent";

  TransportConfig brief = bounded;
  brief.reset_window = 50ms;
  Node again({NET}, brief, {addr("127.0.0.1:0")});
  const std::size_t first = resets_drawn(again.at(false), 20);
  EXPECT_GE(first, 1u);
  EXPECT_GE(first + resets_drawn(again.at(false), 20), 6u) << "a later window answers again";
}

TEST(QuicLifecycle, SimultaneousDialsBothSucceed) {
  Node a({NET}), b({NET});
  auto ab = std::async(std::launch::async, [&] { return a.ep->connect(b.at(false), b.ep->id(), NET, in(10s)); });
  auto ba = std::async(std::launch::async, [&] { return b.ep->connect(a.at(true), a.ep->id(), NET, in(10s)); });
  auto r1 = ab.get();
  auto r2 = ba.get();
  ASSERT_TRUE(r1.has_value()) << r1.error().text;
  ASSERT_TRUE(r2.has_value()) << r2.error().text;
  EXPECT_EQ((*r1)->peer_id(), b.ep->id());
  EXPECT_EQ((*r2)->peer_id(), a.ep->id());
  auto in_a = a.ep->accept(in(10s));
  auto in_b = b.ep->accept(in(10s));
  ASSERT_TRUE(in_a && in_b);
  EXPECT_EQ(in_a->peer_id(), b.ep->id());
  EXPECT_EQ(in_b->peer_id(), a.ep->id());
}

TEST(QuicLifecycle, AbandonedDialLeavesNothingOnEitherSide) {
  Node a({NET}), b({NET});
  for (auto wait : {0ms, 1ms, 3ms}) {
    {
      auto attempt = a.ep->start_connect(b.at(false), b.ep->id(), NET);
      ASSERT_TRUE(attempt.has_value());
      (*attempt)->wait(in(wait));
    }  // dropped unfinished
    EXPECT_TRUE(eventually([&] { return a.ep->connection_count() == 0 && b.ep->connection_count() == 0; }))
        << wait.count();
  }
  // A connection that was accepted but whose handle is dropped closes too.
  {
    auto conn = a.ep->connect(b.at(false), b.ep->id(), NET, in(10s));
    ASSERT_TRUE(conn.has_value());
  }
  EXPECT_TRUE(eventually([&] { return a.ep->connection_count() == 0 && b.ep->connection_count() == 0; }));
  EXPECT_EQ(b.ep->accept(in(10ms)), nullptr);
}

TEST(QuicLifecycle, RetryUnderLoadStillConnects) {
  TransportConfig cfg = quic_transport_config();
  cfg.retry_threshold = 0;  // every new client proves its address first
  Node a({NET}), b({NET}, cfg);
  auto conn = a.ep->connect(b.at(true), b.ep->id(), NET, in(10s));
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  auto accepted = b.ep->accept(in(10s));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->peer_id(), a.ep->id());
}

// A burst of connections grows the endpoint's tables; once they are gone a
// compaction gives the slots back.
TEST(QuicLifecycle, CompactionShrinksTablesABurstGrew) {
  Node server({NET}, quic_transport_config(), {addr("127.0.0.1:0")});
  Node client({NET}, quic_transport_config(), {addr("127.0.0.1:0")});
  const std::size_t quiet = server.ep->compact();
  std::vector<std::shared_ptr<Connection>> conns;
  for (int i = 0; i < 24; ++i) {  // within one address's share of unadmitted places
    auto c = client.ep->connect(server.at(false), server.ep->id(), NET, in(10s));
    ASSERT_TRUE(c.has_value()) << c.error().text;
    conns.push_back(*c);
  }
  ASSERT_TRUE(eventually([&] { return server.ep->connection_count() == conns.size(); }, 10s));
  const std::size_t busy = server.ep->compact();
  EXPECT_GT(busy, quiet);
  for (auto& c : conns) c->close(0, "");
  ASSERT_TRUE(eventually([&] { return server.ep->connection_count() == 0; }, 20s));
  EXPECT_LT(server.ep->compact(), busy);
}

// Incoming connections nobody admitted: one address gets a few places, the
// oldest make room for newcomers past the overall limit, and those still
// unadmitted at their deadline are closed; an admitted one stays.
TEST(QuicLifecycle, UnprovenConnectionsAreBoundedAndEndUnlessAdmitted) {
  TransportConfig cfg = quic_transport_config();
  cfg.retry_threshold = 2;  // the later ones come through Retry
  cfg.max_unproven = 4;
  cfg.max_unproven_per_addr = 3;
  cfg.unproven_deadline = 8s;  // long enough for a loaded machine to admit in time
  Node server({NET}, cfg, {addr("127.0.0.1:0")});
  Node near({NET}, quic_transport_config(), {addr("127.0.0.1:0")});
  Node other({NET}, quic_transport_config(), {addr("127.0.0.2:0")});
  const auto to = server.at(false);
  std::vector<std::unique_ptr<ConnectAttempt>> from_near, from_other;
  for (int i = 0; i < 5; ++i) from_near.push_back(*near.ep->start_connect(to, server.ep->id(), NET));
  const auto made = [](std::vector<std::unique_ptr<ConnectAttempt>>& attempts,
                       std::vector<std::shared_ptr<Connection>>& conns) {
    for (auto it = attempts.begin(); it != attempts.end();) {
      auto r = (*it)->wait(Clock::now());
      if (!r) {
        ++it;
        continue;
      }
      if (*r) conns.push_back(**r);
      it = attempts.erase(it);
    }
    return conns.size();
  };
  std::vector<std::shared_ptr<Connection>> near_conns, other_conns;
  ASSERT_TRUE(eventually([&] { return made(from_near, near_conns) == 3; }));
  EXPECT_EQ(server.ep->unproven_count(), 3U);  // the fourth and fifth wait their turn
  for (int i = 0; i < 2; ++i) from_other.push_back(*other.ep->start_connect(to, server.ep->id(), NET));
  ASSERT_TRUE(eventually([&] { return made(from_other, other_conns) == 2; }));
  EXPECT_EQ(server.ep->unproven_count(), 4U);
  // The oldest stranger made room for the newcomer.
  EXPECT_TRUE(eventually([&] {
    return std::ranges::count_if(near_conns, [](const auto& c) { return c->is_closed(); }) >= 1;
  }));
  from_near.clear();  // no more tries from the first address

  // The server takes in the newest connection for good.
  std::vector<std::shared_ptr<Connection>> accepted;
  for (auto c = server.ep->accept(in(10s)); c; c = server.ep->accept(in(500ms))) accepted.push_back(c);
  // One from the second address (handshakes may finish in any order).
  const auto from_second = std::ranges::find_if(accepted, [&](const auto& c) { return c->peer_id() == other.ep->id(); });
  ASSERT_NE(from_second, accepted.end());
  const std::shared_ptr<Connection> admitted = *from_second;
  admitted->admit();
  EXPECT_TRUE(eventually([&] { return server.ep->unproven_count() == 0; }, 20s));
  auto info = near_conns.front()->wait_closed(in(20s));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->reason, "not admitted in time");
  EXPECT_FALSE(admitted->is_closed());
  EXPECT_EQ(std::ranges::count_if(other_conns, [](const auto& c) { return !c->is_closed(); }), 1);
}

TEST(QuicLifecycle, ConnectionCapAndClosedEndpoint) {
  TransportConfig cfg = quic_transport_config();
  cfg.max_connections = 1;
  Node a({NET}), b({NET}, cfg), c({NET});
  auto first = a.ep->connect(b.at(false), b.ep->id(), NET, in(10s));
  ASSERT_TRUE(first.has_value());
  auto second = c.ep->connect(b.at(false), b.ep->id(), NET, in(500ms));
  EXPECT_FALSE(second.has_value());
  // accept on an endpoint closed while waiting yields none.
  Node d({NET});
  auto waiter = std::async(std::launch::async, [&] { return d.ep->accept(in(20s)); });
  std::this_thread::sleep_for(50ms);
  d.ep->close();
  EXPECT_EQ(waiter.get(), nullptr);
  auto late = d.ep->connect(b.at(false), b.ep->id(), NET, in(1s));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text, "endpoint closed");
}

TEST(QuicStreams, OneMebibyteInPiecesThroughALossyReorderingPath) {
  Node a({NET}), b({NET});
  testing::PathFaults faults;
  faults.loss = 0.03;
  faults.delay = 2ms;
  faults.jitter = 3ms;  // later datagrams often overtake earlier ones
  testing::LossyUdpForwarder path("::1", b.at(true).port, faults);
  auto [s, received, conn] = stream_through(a, b, path);
  ASSERT_TRUE(s);
  std::vector<std::uint8_t> payload(1 << 20);
  randombytes_buf(payload.data(), payload.size());
  // Pieces of every kind in turn: copied, handed over whole, and handed
  // over but larger than one queued chunk (copied in pieces); what is lost
  // is resent from the handed-over buffers.
  const std::size_t sizes[] = {1, 70'000, 1000, 65'536, 4096, 100'000};
  for (std::size_t at = 0, i = 0; at < payload.size(); ++i) {
    const std::size_t n = std::min(sizes[i % std::size(sizes)], payload.size() - at);
    const auto piece = std::span(payload).subspan(at, n);
    const auto wrote = i % 2 == 0 ? s->write(piece, in(60s))
                                  : s->write(std::vector<std::uint8_t>(piece.begin(), piece.end()), in(60s));
    ASSERT_TRUE(wrote.has_value()) << wrote.error().text;
    at += n;
  }
  ASSERT_TRUE(s->finish().has_value());
  EXPECT_TRUE(received.get() == payload);
  EXPECT_GT(path.dropped(), 0u);
}

// The congestion controller's paths in one bulk stream: a clean stretch
// that lets its bandwidth estimate climb, heavy loss with duplicates and
// reordering, an outage long enough to count as persistent congestion, and
// clean again. Every byte arrives once, in order.
TEST(QuicStreams, BulkThroughLossDuplicatesAndAnOutageArrivesWhole) {
  Node a({NET}), b({NET});
  testing::LossyUdpForwarder path("127.0.0.1", b.at(false).port, {});
  auto [s, received, conn] = stream_through(a, b, path);
  ASSERT_TRUE(s);
  std::vector<std::uint8_t> payload(6 << 20);
  randombytes_buf(payload.data(), payload.size());
  testing::PathFaults bad;
  bad.loss = 0.10;
  bad.duplicate = 0.05;
  bad.delay = 1ms;
  bad.jitter = 2ms;
  std::jthread outage;  // joined on every way out
  constexpr std::size_t kPiece = 64 << 10;
  for (std::size_t at = 0; at < payload.size(); at += kPiece) {
    const std::size_t mib = at >> 20;
    if (at % (1 << 20) == 0) {
      if (mib == 2) path.set_faults(bad);
      if (mib == 3) {
        path.set_faults({});
        path.set_blackhole(true);
        outage = std::jthread([&] {
          std::this_thread::sleep_for(600ms);
          path.set_blackhole(false);
        });
      }
    }
    const auto piece = std::span(payload).subspan(at, kPiece);
    const auto wrote = s->write(std::vector<std::uint8_t>(piece.begin(), piece.end()), in(60s));
    ASSERT_TRUE(wrote.has_value()) << wrote.error().text;
  }
  ASSERT_TRUE(s->finish().has_value());
  EXPECT_TRUE(received.get() == payload);
  EXPECT_GT(path.dropped(), 0u);
  EXPECT_GT(path.duplicated(), 0u);
}

// Every wake the loop owes reaches its waiter: a missed one leaves the
// waiter asleep until its deadline, long after what it waited for happened.
TEST(QuicStreams, WaitersAreWokenPerExchangeAndWhenTheirEndpointCloses) {
  Node a({NET}), b({NET});
  auto conn = a.ep->connect(b.at(false), b.ep->id(), NET, in(10s));
  ASSERT_TRUE(conn.has_value());
  auto peer = b.ep->accept(in(10s));
  ASSERT_TRUE(peer);
  auto s = (*conn)->open_stream(in(10s));
  ASSERT_TRUE(s.has_value());
  std::uint8_t byte[1] = {0};
  ASSERT_TRUE((*s)->write(std::span<const std::uint8_t>(byte), in(10s)));
  auto r = peer->accept_stream(in(10s));
  ASSERT_TRUE(r.has_value());
  // Ping-pong: each side's read waits for the other's write.
  const Deadline exchanges_by = in(60s);
  for (int i = 0; i < 500; ++i) {
    auto got = (*r)->read(byte, exchanges_by);
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error().message();
    ASSERT_TRUE((*r)->write(std::span<const std::uint8_t>(byte), exchanges_by));
    got = (*s)->read(byte, exchanges_by);
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error().message();
    if (i + 1 < 500) {
      ASSERT_TRUE((*s)->write(std::span<const std::uint8_t>(byte), exchanges_by));
    }
  }
  EXPECT_LT(Clock::now(), exchanges_by);
  // A reader and a writer (the peer reads nothing, so its send buffer
  // fills) both waiting when their own endpoint closes.
  auto w = (*conn)->open_stream(in(10s));
  ASSERT_TRUE(w.has_value());
  const Deadline waits_until = in(30s);
  auto reading = std::async(std::launch::async, [&] { return (*s)->read(byte, waits_until); });
  auto writing = std::async(std::launch::async, [&] {
    const std::vector<std::uint8_t> piece(64 << 10, 1);
    for (;;)
      if (auto wrote = (*w)->write(piece, waits_until); !wrote) return wrote.error().message();
  });
  std::this_thread::sleep_for(200ms);
  a.ep->close();
  EXPECT_FALSE(reading.get().has_value());
  EXPECT_EQ(writing.get().rfind("connection closed", 0), 0u);
  EXPECT_LT(Clock::now(), waits_until);
}

TEST(QuicStreams, StreamsBeyondTheInitialLimitAndAbandonedReaders) {
  Node a({NET}), b({NET});
  auto conn = a.ep->connect(b.at(false), b.ep->id(), NET, in(10s));
  ASSERT_TRUE(conn.has_value());
  auto peer = b.ep->accept(in(10s));
  ASSERT_TRUE(peer);
  // 300 short exchanges one after another: more than the 128 streams the
  // peer allows at once, so ended streams must make room for new ones.
  auto server = std::async(std::launch::async, [&] {
    for (int i = 0; i < 300; ++i) {
      auto s = peer->accept_stream(in(10s));
      if (!s) return i;
      auto got = read_all(**s);
      if (!(*s)->write(got, in(10s)) || !(*s)->finish()) return i;
    }
    return 300;
  });
  for (int i = 0; i < 300; ++i) {
    auto s = (*conn)->open_stream(in(10s));
    ASSERT_TRUE(s.has_value()) << i << ": " << s.error();
    std::vector<std::uint8_t> msg(100, static_cast<std::uint8_t>(i));
    ASSERT_TRUE((*s)->write(msg, in(10s)));
    ASSERT_TRUE((*s)->finish());
    ASSERT_EQ(read_all(**s), msg) << i;
  }
  EXPECT_EQ(server.get(), 300);
  // Readers that walk away from 4.5 MiB unread do not starve the
  // connection (its window is 4 MiB): the unread bytes' credit comes back.
  for (int i = 0; i < 5; ++i) {
    auto s = (*conn)->open_stream(in(10s));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE((*s)->write(std::vector<std::uint8_t>(900 << 10, 1), in(10s)));
    auto in_peer = peer->accept_stream(in(10s));
    ASSERT_TRUE(in_peer.has_value());
    std::uint8_t one[1];
    ASSERT_TRUE((*in_peer)->read(one, in(10s)));
    std::this_thread::sleep_for(100ms);  // let the rest arrive unread
    in_peer->reset();                    // the reader leaves
  }
  auto s = (*conn)->open_stream(in(10s));
  ASSERT_TRUE(s.has_value());
  const std::vector<std::uint8_t> tail(64 << 10, 9);
  ASSERT_TRUE((*s)->write(tail, in(10s)));
  ASSERT_TRUE((*s)->finish());
  auto last = peer->accept_stream(in(10s));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(read_all(**last), tail);
}

// Writers and readers on many streams of one connection at once, each
// stream echoed back by the peer, while the flow-control windows stay full
// (twelve streams share the connection's window and readers take small
// pieces): every byte comes back once and in order. Some echoes leave
// midway; their writers, waiting for room, are told the stream closed,
// and the streams beside them go on.
TEST(QuicStreams, ManyWritersAndReadersOnOneConnectionKeepEveryByte) {
  Node a({NET}), b({NET});
  auto conn = a.ep->connect(b.at(false), b.ep->id(), NET, in(10s));
  ASSERT_TRUE(conn.has_value());
  auto peer = b.ep->accept(in(10s));
  ASSERT_TRUE(peer);
  peer->admit();  // lives past the unproven deadline
  constexpr int kStreams = 12;
  constexpr std::size_t kWhole = 2 << 20, kLeft = 4 << 20;  // bytes sent on a kept and an abandoned stream
  constexpr std::size_t kEchoedBeforeLeaving = 256 << 10;
  const auto abandoned = [](int i) { return i % 4 == 1; };
  // The first byte names the stream, so the echo knows which it serves.
  std::vector<std::vector<std::uint8_t>> payloads(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    payloads[i].resize(abandoned(i) ? kLeft : kWhole);
    randombytes_buf(payloads[i].data(), payloads[i].size());
    payloads[i][0] = static_cast<std::uint8_t>(i);
  }
  const Deadline done_by = in(60s);
  // The peer echoes each stream as it comes; an abandoned one is dropped
  // after its first kEchoedBeforeLeaving bytes (its reader goes away).
  auto echoes = std::async(std::launch::async, [&] {
    std::vector<std::future<std::string>> each;
    for (int n = 0; n < kStreams; ++n) {
      auto s = peer->accept_stream(done_by);
      if (!s) return "accept: " + s.error().message();
      each.push_back(std::async(std::launch::async, [&, s = *s]() mutable -> std::string {
        std::vector<std::uint8_t> buf(24 << 10);
        std::size_t echoed = 0;
        bool leaves = false;
        for (;;) {
          std::size_t want = buf.size();
          if (leaves) want = std::min(want, kEchoedBeforeLeaving - echoed);
          auto got = s->read(std::span(buf).first(want), done_by);
          if (!got) return "echo read: " + got.error().message();
          if (*got == 0) return s->finish() ? "" : "echo finish failed";
          if (echoed == 0) leaves = abandoned(buf[0]);
          if (auto w = s->write(std::span(buf).first(*got), done_by); !w) return "echo write: " + w.error().message();
          echoed += *got;
          if (leaves && echoed == kEchoedBeforeLeaving) {
            s.reset();
            return "";
          }
        }
      }));
    }
    std::string errors;
    for (auto& e : each) errors += e.get();
    return errors;
  });
  // Each stream's writer sends its payload in pieces of every kind in
  // turn (copied, handed over, larger than one queued chunk); its reader
  // takes the echo in small pieces and compares it byte for byte.
  std::vector<std::future<std::string>> writers, readers;
  for (int i = 0; i < kStreams; ++i) {
    auto opened = (*conn)->open_stream(in(10s));
    ASSERT_TRUE(opened.has_value());
    std::shared_ptr<Stream> s = *opened;
    const auto& payload = payloads[i];
    writers.push_back(std::async(std::launch::async, [&, s, i]() -> std::string {
      const std::size_t sizes[] = {1, 70'000, 1000, 65'536, 4096, 100'000, 17};
      for (std::size_t at = 0, k = static_cast<std::size_t>(i); at < payload.size(); ++k) {
        const std::size_t n = std::min(sizes[k % std::size(sizes)], payload.size() - at);
        const auto piece = std::span(payload).subspan(at, n);
        const bool last = at + n == payload.size();
        const auto wrote = k % 2 == 0 ? (last ? s->write_last(piece, done_by) : s->write(piece, done_by))
                                      : (last ? s->write_last(std::vector<std::uint8_t>(piece.begin(), piece.end()), done_by)
                                              : s->write(std::vector<std::uint8_t>(piece.begin(), piece.end()), done_by));
        if (!wrote) return wrote.error().message();
        at += n;
      }
      return "";
    }));
    readers.push_back(std::async(std::launch::async, [&, s, i]() -> std::string {
      const std::size_t expect = abandoned(i) ? kEchoedBeforeLeaving : payload.size();
      std::vector<std::uint8_t> got;
      std::uint8_t buf[1500];
      while (got.size() < expect) {
        auto n = s->read(std::span(buf).first(std::min(sizeof buf, expect - got.size())), done_by);
        if (!n) return "read: " + n.error().message();
        if (*n == 0) break;
        got.insert(got.end(), buf, buf + *n);
      }
      if (!abandoned(i)) {
        auto end = s->read(buf, done_by);
        if (!end || *end != 0) return "no end after the echo";
      }
      if (got.size() != expect || !std::equal(got.begin(), got.end(), payload.begin()))
        return "echo of " + std::to_string(got.size()) + " bytes differs";
      return "";
    }));
  }
  for (int i = 0; i < kStreams; ++i) {
    const std::string wrote = writers[i].get();
    if (abandoned(i))
      EXPECT_EQ(wrote, "stream closed by peer") << i;
    else
      EXPECT_EQ(wrote, "") << i;
    EXPECT_EQ(readers[i].get(), "") << i;
  }
  EXPECT_EQ(echoes.get(), "");
  EXPECT_LT(Clock::now(), done_by);
}

TEST(QuicStreams, ManyStreamsBothWaysAndResetOnClose) {
  Node a({NET}), b({NET});
  auto conn = a.ep->connect(b.at(false), b.ep->id(), NET, in(10s));
  ASSERT_TRUE(conn.has_value());
  auto peer = b.ep->accept(in(10s));
  ASSERT_TRUE(peer);
  // The acceptor opens a stream too.
  auto sb = peer->open_stream(in(10s));
  ASSERT_TRUE(sb.has_value());
  const std::string hello = "hello from the acceptor";
  ASSERT_TRUE((*sb)->write({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}, in(5s)));
  ASSERT_TRUE((*sb)->finish());
  auto sa = (*conn)->accept_stream(in(10s));
  ASSERT_TRUE(sa.has_value());
  auto got = read_all(**sa);
  EXPECT_EQ(std::string(got.begin(), got.end()), hello);
  EXPECT_FALSE((*sb)->finish().has_value());  // twice
  // A read on an open stream fails once the peer closes the connection.
  auto sc = (*conn)->open_stream(in(10s));
  ASSERT_TRUE(sc.has_value());
  ASSERT_TRUE((*sc)->write(std::vector<std::uint8_t>(10, 1), in(5s)));
  auto sd = peer->accept_stream(in(10s));
  ASSERT_TRUE(sd.has_value());
  peer->close(7, "bye");
  std::uint8_t buf[64];
  auto r = (*sc)->read(buf, in(10s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "connection closed (code 7): bye");
  EXPECT_FALSE((*sc)->write(std::vector<std::uint8_t>(10, 1), in(1s)).has_value());
}

}  // namespace
}  // namespace kyt::net
