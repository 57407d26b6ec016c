// Discovery between two network namespaces joined by a veth pair: a dial by
// id alone, forged beacons, and an endpoint with discovery off.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kyt-net/dial.h"
#include "kyt-net/discovery_beacon.h"
#include "kyt-net/endpoint_bind.h"
#include "kyt-net/node_key_test_support.h"
#include "kyt-platform/unique_fd.h"
#include "test-support/veth_namespaces.h"

namespace kyt::net {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

using testing::in_netns;

// Two namespaces, A at 10.77.0.1 / fd77::1 and B at 10.77.0.2 / fd77::2.
class NetnsPair : public ::testing::Test {
 protected:
  testing::VethNamespaces ns{{.ipv4_prefix = "10.77.0", .ipv6_prefix = "fd77::", .tag = "k"}};
  std::string a, b;

  void SetUp() override {
    // Where the namespaces cannot be set up, the tests are skipped rather than failed.
    if (!ns.ok) GTEST_SKIP() << ns.skip_reason;
    a = ns.first;
    b = ns.second;
  }

  // Must run inside in_netns: a socket belongs to the network namespace of the thread that creates
  // it and stays there, so the endpoint can be used from outside afterwards.
  static std::shared_ptr<Endpoint> bind_node(const proto::KeyBytes& secret, bool discovery) {
    EndpointOptions o;
    o.relay = RelaySetting::disabled();  // no probes
    o.alpns = {std::string(ALPN_NET)};
    o.secret_key = &secret;
    o.no_local_discovery = !discovery;
    BindEnv env;
    // Every switch reads as off, so variables set on the host cannot remove an address family.
    env.gate.env = [](const char*) { return false; };
    auto ep = bind_endpoint(o, env);
    // A gtest ASSERT needs a function returning void, so a failed bind is thrown to end the test.
    if (!ep) throw std::runtime_error(ep.error().display());
    return *ep;
  }
};

// Beacons are stamped from the system clock because the listener falls back to that clock when it
// judges their age.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sends one datagram to the discovery group from inside the namespace.
void send_to_group(const std::string& d) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ip_mreqn via{};
  ::inet_pton(AF_INET, "10.77.0.1", &via.imr_address);
  ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(DISCOVERY_PORT);
  ::inet_pton(AF_INET, std::string(DISCOVERY_GROUP_V4).c_str(), &to.sin_addr);
  ::sendto(fd.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

TEST_F(NetnsPair, DialByIdAloneFindsThePeer) {
  auto sa = random_secret(), sb = random_secret();
  auto ea = in_netns(a, [&] { return bind_node(sa, true); });
  auto eb = in_netns(b, [&] { return bind_node(sb, true); });
  // The address set is empty, so the dial can only succeed with an address learned through
  // discovery.
  proto::PeerAddr by_id{proto::PeerNodeId{ea->id()}, {}};
  auto conn = in_netns(b, [&] { return connect_endpoint(*eb, by_id, ALPN_NET, Clock::now() + 20s); });
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  EXPECT_EQ((*conn)->peer_id(), ea->id());
  auto remote = (*conn)->remote_addr().to_string();
  EXPECT_TRUE(remote.starts_with("10.77.0.1:") || remote.starts_with("[fd77::1]:")) << remote;
  auto accepted = ea->accept(Clock::now() + 10s);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->peer_id(), eb->id());
}

TEST_F(NetnsPair, ForgedBeaconsChangeNothingAndDiscoveryOffIsSilent) {
  auto sb = random_secret(), quiet = random_secret();
  auto eb = in_netns(b, [&] { return bind_node(sb, true); });
  auto eq = in_netns(a, [&] { return bind_node(quiet, false); });
  // With discovery off, bind_endpoint never installs a lookup on the endpoint.
  EXPECT_EQ(eq->lookup(), nullptr);
  auto f1 = random_secret(), f2 = random_secret(), f3 = random_secret(), signer = random_secret();
  // All the beacons below name this one address, so a forged one that got through would show up as
  // a dial to it.
  auto fake_addr = std::vector<proto::SocketAddr>{*proto::SocketAddr::parse("10.77.0.1:9")};
  std::string bad_sig = encode_beacon(f1, fake_addr, wall_ms());
  bad_sig[bad_sig.size() - 3] = bad_sig[bad_sig.size() - 3] == 'a' ? 'b' : 'a';
  // Correctly signed but six minutes old, one minute past the accepted window.
  std::string stale = encode_beacon(f2, fake_addr, wall_ms() - 6 * 60 * 1000);
  std::string mine = encode_beacon(f3, fake_addr, wall_ms());
  std::string theirs = encode_beacon(signer, fake_addr, wall_ms());
  // The body announces f3's id while the signature comes from the signer's key, spliced at the
  // sig_hex field.
  std::string other_key = mine.substr(0, mine.find("\"sig_hex\"")) + theirs.substr(theirs.find("\"sig_hex\""));
  in_netns(a, [&] {
    // Three rounds, since one lost datagram would let the test pass without the forgery ever
    // arriving.
    for (int i = 0; i < 3; ++i)
      for (const auto& d : {bad_sig, stale, other_key}) send_to_group(d);
    return 0;
  });
  // The genuine signer's beacon is heard: the listener works.
  in_netns(a, [&] {
    send_to_group(theirs);
    return 0;
  });
  auto lookup = eb->lookup();
  ASSERT_TRUE(lookup);
  // A datagram can be lost (or sent before the listener joined the group):
  // the genuine beacon is sent again until it is heard.
  auto until = Clock::now() + 10s;
  // Each pass waits 20 ms and every 25th resends, so the beacon goes out again about twice a
  // second for up to ten seconds.
  for (int i = 1; lookup->lookup(public_of(signer)).empty() && Clock::now() < until; ++i) {
    std::this_thread::sleep_for(20ms);
    if (i % 25 == 0) in_netns(a, [&] {
        send_to_group(theirs);
        return 0;
      });
  }
  EXPECT_EQ(lookup->lookup(public_of(signer)), fake_addr);
  // The quiet endpoint really runs in namespace A but neither announces itself nor answers
  // queries, so dialing it must fail just like the forged ids.
  for (const auto& s : {f1, f2, f3, quiet}) {
    proto::PeerAddr by_id{proto::PeerNodeId{public_of(s)}, {}};
    auto conn = in_netns(b, [&] { return connect_endpoint(*eb, by_id, ALPN_NET, Clock::now() + 20s); });
    ASSERT_FALSE(conn.has_value());
    // The exact text matters: it says no address was known, whereas an accepted forgery would have
    // led to an attempt on port 9 and another error.
    EXPECT_EQ(conn.error().display(), "connect failed: no known address for node " + proto::key_to_hex(public_of(s)));
  }
}

}  // namespace
}  // namespace kyt::net
