#include "kyt-net/quic_endpoint.h"

#include <sodium.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace kyt::net {
namespace {

using namespace std::chrono_literals;

const std::string NET = "kyt-core/net/0";
const std::string PAIR = "kyt-core/pair/0";

proto::KeyBytes random_secret() {
  proto::KeyBytes k;
  randombytes_buf(k.data(), k.size());
  return k;
}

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

// Polls `f` until it holds or 10 s pass.
template <class F>
bool eventually(F f) {
  auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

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

}  // namespace
}  // namespace kyt::net
