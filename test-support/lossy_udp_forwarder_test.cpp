#include "test-support/lossy_udp_forwarder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <map>
#include <string>

#include "test-support/eventually.h"

namespace kyt::testing {
namespace {

// A loopback UDP socket: the server behind the forwarder, or its client.
struct LoopbackUdp {
  platform::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  LoopbackUdp() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 4 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // A blocking read gives up in the end, so a broken forwarder fails the
    // test instead of hanging it.
    timeval bound{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void send_to(const std::string& address, const std::string& text) const {
    const auto colon = address.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr);
    ASSERT_EQ(::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(text.size()));
  }
  // Every datagram that arrives until `until` holds (or nothing more comes
  // for the wait bound), counted by text.
  template <class Until>
  void receive(std::map<std::string, int>& got, Until until) const {
    char buf[2048];
    eventually([&] {
      pollfd p{fd.get(), POLLIN, 0};
      while (::poll(&p, 1, 0) > 0) {
        const auto n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n > 0) ++got[std::string(buf, static_cast<std::size_t>(n))];
      }
      return until();
    });
  }
};

int total(const std::map<std::string, int>& got) {
  int n = 0;
  for (const auto& [text, count] : got) n += count;
  return n;
}

TEST(LossyUdpForwarder, DuplicationSendsEachDatagramTwiceOrOnce) {
  for (const double share : {1.0, 0.0}) {
    SCOPED_TRACE(share);
    LoopbackUdp server, client;
    LossyUdpForwarder fwd("127.0.0.1", server.port, {.duplicate = share});
    for (int i = 0; i < 100; ++i) client.send_to(fwd.address(), "d" + std::to_string(i));
    const int copies = share == 1.0 ? 2 : 1;
    std::map<std::string, int> got;
    server.receive(got, [&] { return total(got) >= 100 * copies; });
    ASSERT_EQ(got.size(), 100u);
    for (const auto& [text, count] : got) EXPECT_EQ(count, copies) << text;
    EXPECT_EQ(fwd.duplicated(), share == 1.0 ? 100u : 0u);
    EXPECT_EQ(fwd.forwarded(), 100u * copies);
  }
}

TEST(LossyUdpForwarder, DuplicatesGoBothWays) {
  LoopbackUdp server, client;
  LossyUdpForwarder fwd("127.0.0.1", server.port, {.duplicate = 1.0});
  client.send_to(fwd.address(), "hello");
  // The server answers the sender it saw, the forwarder's upstream socket.
  char buf[16];
  sockaddr_in up{};
  socklen_t len = sizeof up;
  ASSERT_EQ(::recvfrom(server.fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&up), &len), 5);
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &up.sin_addr, text, sizeof text);
  server.send_to(std::string(text) + ":" + std::to_string(ntohs(up.sin_port)), "reply");
  std::map<std::string, int> at_client;
  client.receive(at_client, [&] { return at_client["reply"] == 2; });
  EXPECT_EQ(at_client["reply"], 2);
}

// Listening on another address of this machine (as a forwarder placed on a
// link between namespaces does): clients send there and the server sees
// that address as its peer.
TEST(LossyUdpForwarder, ListensAndSendsOnTheAddressItIsGiven) {
  LoopbackUdp server, client;
  LossyUdpForwarder fwd("127.0.0.1", server.port, {}, "127.0.0.2");
  EXPECT_TRUE(fwd.address().starts_with("127.0.0.2:")) << fwd.address();
  client.send_to(fwd.address(), "via two");
  char buf[16];
  sockaddr_in up{};
  socklen_t len = sizeof up;
  ASSERT_EQ(::recvfrom(server.fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&up), &len), 7);
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &up.sin_addr, text, sizeof text);
  EXPECT_EQ(std::string(text), "127.0.0.2");
  EXPECT_THROW(LossyUdpForwarder("127.0.0.1", server.port, {}, "not an address"), std::runtime_error);
}

TEST(LossyUdpForwarder, FaultsSwitchWhileRunning) {
  LoopbackUdp server, client;
  LossyUdpForwarder fwd("127.0.0.1", server.port, {});
  std::map<std::string, int> got;
  auto send_batch = [&](const std::string& tag) {
    for (int i = 0; i < 50; ++i) client.send_to(fwd.address(), tag + std::to_string(i));
  };
  send_batch("a");
  server.receive(got, [&] { return total(got) == 50; });
  ASSERT_EQ(total(got), 50);

  // Everything lost, then duplicated, then back to a clean path: each batch
  // is treated under the faults in force when it arrives.
  fwd.set_faults({.loss = 1.0});
  EXPECT_EQ(fwd.faults().loss, 1.0);
  send_batch("b");
  ASSERT_TRUE(eventually([&] { return fwd.dropped() == 50; }));
  fwd.set_faults({.duplicate = 1.0});
  send_batch("c");
  ASSERT_TRUE(eventually([&] { return fwd.duplicated() == 50; }));
  fwd.set_blackhole(true);
  send_batch("d");
  ASSERT_TRUE(eventually([&] { return fwd.dropped() == 100; }));
  fwd.set_blackhole(false);
  fwd.set_faults({});
  send_batch("e");
  server.receive(got, [&] { return total(got) == 50 + 100 + 50; });

  std::map<char, int> per_batch;
  for (const auto& [text, count] : got) per_batch[text[0]] += count;
  EXPECT_EQ(per_batch['a'], 50);
  EXPECT_EQ(per_batch['b'], 0);
  EXPECT_EQ(per_batch['c'], 100);
  EXPECT_EQ(per_batch['d'], 0);
  EXPECT_EQ(per_batch['e'], 50);
}

}  // namespace
}  // namespace kyt::testing
