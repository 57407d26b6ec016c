/*
 * Exercises bind_endpoint and the address helpers on real sockets, with the surroundings of a bind
 * under the test's control. BindWorld supplies the switches, the reachability probes and the
 * error-line sink, and records what the bind did with them. The tests then compare the bound
 * addresses, the printed lines and the probe count. Local discovery stays off throughout, so
 * nothing is multicast from here.
 */
#include "kyt-net/endpoint_bind.h"

#include <arpa/inet.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "kyt-net/addr_ops.h"
#include "kyt-net/node_key_test_support.h"
#include "kyt-platform/unique_fd.h"
#include "test-support/temp_dir.h"

namespace kyt::net {
namespace {

using namespace std::chrono_literals;

// A bind whose switches, probes and standard error are the test's.
struct BindWorld {
  std::map<std::string, std::string> env;
  bool v4_up = true, v6_up = true;
  int probes = 0;
  std::vector<std::string> lines;
  // One identity per world: repeated binds of the same BindWorld share an id, and two worlds get
  // different ones.
  proto::KeyBytes secret = random_secret();
  std::optional<std::filesystem::path> ports_file;

  std::expected<std::shared_ptr<Endpoint>, EndpointError> bind(BindMode mode, RelaySetting relay = {}) {
    BindEnv e;
    // A missing variable is off. A present one goes through flag_value_on, so the tests cover the
    // real reading of values.
    e.gate.env = [this](const char* n) { return env.contains(n) && flag_value_on(env.at(n).c_str()); };
    // A target starting with a bracket is an IPv6 literal, which is how the two families are told
    // apart. The count shows whether the gate probed at all.
    e.gate.probe = [this](std::string_view t) {
      ++probes;
      return t.starts_with("[") ? v6_up : v4_up;
    };
    e.error_line = [this](std::string_view l) { lines.emplace_back(l); };
    e.ports_file = ports_file;
    EndpointOptions o;
    o.relay = relay;
    o.alpns = {std::string(ALPN_NET), std::string(ALPN_PAIR)};
    o.secret_key = &secret;
    o.bind_mode = mode;
    o.no_local_discovery = true;
    return bind_endpoint(o, e);
  }
};

std::vector<std::string> bound_texts(const Endpoint& ep, bool with_ports) {
  std::vector<std::string> out;
  for (auto a : ep.bound_addrs()) {
    if (!with_ports) a.port = 0;
    out.push_back(a.to_string());
  }
  return out;
}

// Binds a dual-stack socket to port 0, so the number the system picks is free for IPv4 and IPv6
// alike. The socket closes on return, which lets the caller bind the port itself.
std::uint16_t free_udp_port() {
  platform::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM, 0));
  int off = 0;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // both families free
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);
}

TEST(BindEndpoint, GateDecidesWhatIsBoundAndPrinted) {
  using V = std::vector<std::string>;
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    bool v4_up, v6_up;
    RelaySetting relay;
    BindMode mode;
    V bound;
    V lines;
    int probes;
  };
  const std::string L4(GATE_LINE_V4_ONLY), L6(GATE_LINE_V6_ONLY);
  // A switch value of "off" still disables the family, while "  FALSE " does not, so blanks and
  // case are ignored for it. Probing takes two calls, one per family, and is left out when a
  // switch has decided, when relays are disabled or when the mode is loopback. With both probes
  // failing, both families are bound and no line is printed.
  const Row rows[] = {
      {"v6 switched off", {{"KYT_DISABLE_IPV6", "yes"}}, true, true, {}, {}, {"0.0.0.0:0"}, {L4}, 0},
      {"v4 set to off counts as on", {{"KYT_DISABLE_IPV4", "off"}}, true, true, {}, {}, {"[::]:0"}, {L6}, 0},
      {"v4 FALSE with blanks is off", {{"KYT_DISABLE_IPV4", "  FALSE "}}, true, true, RelaySetting::disabled(), {},
       {"0.0.0.0:0", "[::]:0"}, {}, 0},
      {"relays disabled: no probe", {}, false, false, RelaySetting::disabled(), {}, {"0.0.0.0:0", "[::]:0"}, {}, 0},
      {"only v4 reachable", {}, true, false, {}, {}, {"0.0.0.0:0"}, {L4}, 2},
      {"only v6 reachable", {}, false, true, {}, {}, {"[::]:0"}, {L6}, 2},
      {"offline", {}, false, false, {}, {}, {"0.0.0.0:0", "[::]:0"}, {}, 2},
      {"loopback ignores switches",
       {{"KYT_DISABLE_IPV4", "1"}, {"KYT_DISABLE_IPV6", "1"}}, false, false, {}, BindMode::loopback(),
       {"127.0.0.1:0", "[::1]:0"}, {}, 0},
  };
  // A new world for each row starts the lines and the probe count from nothing.
  for (const auto& r : rows) {
    BindWorld w;
    w.env = r.env;
    w.v4_up = r.v4_up;
    w.v6_up = r.v6_up;
    auto ep = w.bind(r.mode, r.relay);
    ASSERT_TRUE(ep.has_value()) << r.name << ": " << ep.error().display();
    EXPECT_EQ(bound_texts(**ep, false), r.bound) << r.name;
    EXPECT_EQ(w.lines, r.lines) << r.name;
    EXPECT_EQ(w.probes, r.probes) << r.name;
    // The comparison above hid the ports, so this confirms that the system did assign real ones.
    for (const auto& a : (*ep)->bound_addrs()) EXPECT_NE(a.port, 0) << r.name;
  }
}

TEST(BindEndpoint, BothSwitchesOnFailsWithoutBinding) {
  BindWorld w;
  w.env = {{"KYT_DISABLE_IPV4", "1"}, {"KYT_DISABLE_IPV6", "1"}};
  auto ep = w.bind(BindMode{});
  ASSERT_FALSE(ep.has_value());
  EXPECT_EQ(ep.error().display(),
            "endpoint bind failed: both IPv4 and IPv6 force-disabled (KYT_DISABLE_IPV4 + KYT_DISABLE_IPV6) — no "
            "family left to bind");
  // The gate fails on the switches alone, before any probe and before a line is printed.
  EXPECT_EQ(w.probes, 0);
  EXPECT_TRUE(w.lines.empty());
}

TEST(BindEndpoint, FixedPortBindsBothFamiliesOnItAndRefusalIsABindError) {
  BindWorld w;
  // This switch would remove IPv4 in Default mode. A fixed port binds both families regardless and
  // prints nothing.
  w.env = {{"KYT_DISABLE_IPV4", "1"}};
  std::uint16_t p = free_udp_port();
  auto ep = w.bind(BindMode::fixed_port(p));
  ASSERT_TRUE(ep.has_value()) << ep.error().display();
  std::string ps = std::to_string(p);
  EXPECT_EQ(bound_texts(**ep, true), (std::vector<std::string>{"0.0.0.0:" + ps, "[::]:" + ps}));
  EXPECT_TRUE(w.lines.empty());
  // The port is taken now: a second endpoint on it is refused.
  BindWorld w2;
  auto again = w2.bind(BindMode::fixed_port(p));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, EndpointError::Kind::Bind);
  // The error names the IPv4 address because it comes first in the list to bind.
  EXPECT_EQ(again.error().display(), "endpoint bind failed: could not bind 0.0.0.0:" + ps + ": Address already in use");
}

TEST(BindEndpoint, IdIsThePublicKeyAndDefaultModeKeepsItsPorts) {
  testing::TempDir dir;
  BindWorld w;
  // The parent directories do not exist yet, so the first bind has to create them to store its
  // ports.
  w.ports_file = dir / "scratch" / "net" / "ports";
  std::vector<proto::SocketAddr> first;
  {
    auto ep = w.bind(BindMode{}, RelaySetting::disabled());
    ASSERT_TRUE(ep.has_value());
    EXPECT_EQ((*ep)->id(), proto::signing_key_from_secret(w.secret).verifying_key().bytes());
    EXPECT_EQ(node_endpoint_id(**ep), proto::key_to_hex((*ep)->id()));
    EXPECT_EQ(node_public_key(**ep).bytes(), (*ep)->id());
    // The endpoint must go out of scope here: the second bind can only get the same ports once the
    // first has released them.
    first = (*ep)->bound_addrs();
  }
  auto ep = w.bind(BindMode{}, RelaySetting::disabled());
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ((*ep)->bound_addrs(), first);
  // A remembered port that is taken falls back to a fresh one.
  BindWorld other;
  other.ports_file = w.ports_file;
  // The endpoint above still holds the remembered ports, so binding them fails and the bind is
  // repeated with port 0.
  auto ep2 = other.bind(BindMode{}, RelaySetting::disabled());
  ASSERT_TRUE(ep2.has_value());
  EXPECT_NE((*ep2)->bound_addrs(), first);
}

TEST(AddrOps, FamiliesTextAndOwnAddresses) {
  auto ip = [](const char* t) { return proto::TransportAddr{*proto::SocketAddr::parse(t)}; };
  auto relay = proto::TransportAddr{proto::RelayUrl{*proto::WebUrl::parse("https://relay.example/")}};
  using S = std::set<proto::TransportAddr>;
  EXPECT_EQ(families_text(S{}), "none");
  // A relay URL has no address family, so it counts for nothing here or beside an IP address
  // below.
  EXPECT_EQ(families_text(S{relay}), "none");
  EXPECT_EQ(families_text(S{relay, ip("10.0.0.1:5")}), "IPv4-only");
  EXPECT_EQ(families_text(S{ip("[2001:db8::1]:5")}), "IPv6-only");
  EXPECT_EQ(families_text(S{ip("10.0.0.1:5"), ip("[2001:db8::1]:5")}), "IPv4+IPv6");

  BindWorld w;
  auto ep = w.bind(BindMode::loopback());
  ASSERT_TRUE(ep.has_value());
  auto bound = (*ep)->bound_addrs();
  // Bound to loopback explicitly, the endpoint lists exactly those two addresses, unlike the
  // wildcard case below.
  EXPECT_EQ(own_transport_addrs(**ep), (S{proto::TransportAddr{bound[0]}, proto::TransportAddr{bound[1]}}));
  EXPECT_EQ(address_families_text(**ep), "IPv4+IPv6");
  // A wildcard endpoint never lists loopback or link-local addresses.
  auto wild = w.bind(BindMode{}, RelaySetting::disabled());
  ASSERT_TRUE(wild.has_value());
  for (const auto& t : own_transport_addrs(**wild)) {
    const auto& a = std::get<proto::SocketAddr>(t);
    EXPECT_NE(a.to_string().substr(0, 4), "127.");
    // Compared in full with the port, since a mere prefix check would also hit addresses such as
    // [::1234].
    EXPECT_NE(a.to_string(), "[::1]:" + std::to_string(a.port));
    EXPECT_FALSE(a.to_string().starts_with("[fe80"));
  }
}

TEST(AddrOps, ParseEndpointId) {
  BindWorld w;
  auto ep = w.bind(BindMode::loopback());
  ASSERT_TRUE(ep.has_value());
  std::string hex = node_endpoint_id(**ep);
  ASSERT_EQ(hex.size(), 64u);
  auto parsed = parse_endpoint_id(hex);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id.bytes, (*ep)->id());
  EXPECT_TRUE(parsed->addrs.empty());
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Upper-case hex is accepted and gives an equal result, so the id does not depend on letter
  // case.
  EXPECT_EQ(parse_endpoint_id(upper), parsed);
  // In turn: a byte too few, a byte too many, a non-hex digit at the right length, nothing at all,
  // and 64 proper hex digits that are not accepted as a key.
  for (std::string bad : {hex.substr(0, 62), hex + "ab", hex.substr(0, 63) + "g", std::string(),
                          std::string("0200000000000000000000000000000000000000000000000000000000000000")})
    EXPECT_FALSE(parse_endpoint_id(bad)) << bad;
}

TEST(AddrOps, CurrentAddrAndAcceptIncomingUntilClosed) {
  BindWorld wa, wb;
  auto a = wa.bind(BindMode::loopback());
  auto b = wb.bind(BindMode::loopback());
  ASSERT_TRUE(a && b);
  // accept_incoming blocks until a connection arrives, so it waits on its own thread while this
  // one dials.
  auto incoming = std::async(std::launch::async, [&] { return accept_incoming(**b); });
  auto conn = (*a)->connect((*b)->bound_addrs()[0], (*b)->id(), std::string(ALPN_NET), Clock::now() + 10s);
  ASSERT_TRUE(conn.has_value());
  auto addr = current_endpoint_addr(**conn);
  EXPECT_EQ(addr.id.bytes, (*b)->id());
  EXPECT_EQ(addr.addrs, (std::set<proto::TransportAddr>{(*b)->bound_addrs()[0]}));
  auto got = incoming.get();
  ASSERT_TRUE(got);
  // The accepting side sees the dialer's id, so the identity holds in both directions.
  EXPECT_EQ(current_endpoint_addr(*got).id.bytes, (*a)->id());
  auto waiting = std::async(std::launch::async, [&] { return accept_incoming(**b); });
  // Gives the other thread time to be waiting inside accept_incoming, so that close has to wake
  // it.
  std::this_thread::sleep_for(50ms);
  (*b)->close();
  // A closed endpoint ends the wait with null, which is how an accept loop learns to stop.
  EXPECT_EQ(waiting.get(), nullptr);
}

}  // namespace
}  // namespace kyt::net
