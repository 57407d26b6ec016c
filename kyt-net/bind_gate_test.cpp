/*
 * Checks the family decision as a table, the whole gate against scripted switches and probes, and
 * the real probe against TCP listeners on loopback. FakeWorld replaces the environment and the
 * network for the gate tests and records the targets probed, so they can also tell whether probing
 * happened at all. The probe tests use real sockets and real time; the black-hole test waits out
 * the default time-out.
 */
#include "kyt-net/bind_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "kyt-platform/unique_fd.h"

namespace kyt::net {
namespace {

using platform::UniqueFd;

TEST(ChooseBindFamily, WholeDecisionTable) {
  struct Row {
    // Switches come first here and probe results second; choose_bind_family takes them the other
    // way round, so the call below reorders the fields.
    bool no4, no6, r4, r6;
    std::expected<FamilyGate, NetError> want;
  };
  const auto err = std::unexpected(std::string(BOTH_DISABLED_TEXT));
  // The rows with one switch on let just the disabled family answer, which shows that the switch
  // wins: no4 with only IPv4 reachable still gives Ipv6Only.
  const Row rows[] = {
      {true, true, true, true, err},           {true, true, false, false, err},
      {true, false, true, false, FamilyGate::Ipv6Only}, {false, true, false, true, FamilyGate::Ipv4Only},
      {false, false, true, true, FamilyGate::Both},     {false, false, true, false, FamilyGate::Ipv4Only},
      {false, false, false, true, FamilyGate::Ipv6Only}, {false, false, false, false, FamilyGate::Both},
  };
  for (const auto& r : rows)
    EXPECT_EQ(choose_bind_family(r.r4, r.r6, r.no4, r.no6), r.want)
        << r.no4 << r.no6 << r.r4 << r.r6;
  EXPECT_EQ(BOTH_DISABLED_TEXT,
            "both IPv4 and IPv6 force-disabled (KYT_DISABLE_IPV4 + KYT_DISABLE_IPV6) — no family left to bind");
}

TEST(EnvFlag, ValuesAndTrimming) {
  // The bytes E2 80 83 are an em space, so trimming must cover more than ASCII; the literal is
  // split there to keep the following 0 out of the hex escape. "off", "n" and "00" are not among
  // the off words and so count as on.
  const std::pair<const char*, bool> rows[] = {
      {nullptr, false}, {"", false},   {"0", false},      {"no", false},   {"NO", false},
      {"false", false}, {" FALSE\t", false}, {"  ", false}, {"\xE2\x80\x83" "0", false},
      {"1", true},      {"yes", true}, {"true", true},    {"on", true},    {"off", true},
      {"n", true},      {"00", true},  {"\xff", false},
  };
  for (auto [v, want] : rows) EXPECT_EQ(flag_value_on(v), want) << (v ? v : "(unset)");
  ::setenv("KYT_NET_TEST_FLAG", " yes ", 1);
  EXPECT_TRUE(env_flag("KYT_NET_TEST_FLAG"));
  ::unsetenv("KYT_NET_TEST_FLAG");
  EXPECT_FALSE(env_flag("KYT_NET_TEST_FLAG"));
}

// A gate whose switches and probe results are given, recording the probes run.
struct FakeWorld {
  std::map<std::string, bool> env;
  bool v4_up = false, v6_up = false;
  std::mutex mu;
  std::vector<std::string> probed;
  // The functions capture this world by pointer, so it must outlive the GateInputs it hands out.
  GateInputs inputs() {
    GateInputs in;
    // A name that is not in the map reads as a switch that is off.
    in.env = [this](const char* n) { return env.contains(n) && env.at(n); };
    in.probe = [this](std::string_view t) {
      // The two probes run on different threads, and both append to the list.
      std::lock_guard lock(mu);
      probed.emplace_back(t);
      // Any target other than in_v4 is answered as IPv6.
      return t == in_v4 ? v4_up : v6_up;
    };
    in.v4_target = in_v4;
    in.v6_target = "[2001:db8::1]:443";
    return in;
  }
  // Both targets lie in ranges reserved for documentation; here they are just compared as text and
  // not contacted.
  std::string in_v4 = "192.0.2.1:443";
};

TEST(DecideGate, SwitchesRelaysProbesAndModes) {
  struct Row {
    const char* name;
    BindMode mode;
    bool no4, no6, relay_disabled, up4, up6;
    std::expected<FamilyGate, NetError> want;
    // Tells apart rows whose gate would be the same either way: "offline" and "relays disabled"
    // both give Both, but only the first gets there by probing.
    bool probes_run;
  };
  const auto err = std::unexpected(std::string(BOTH_DISABLED_TEXT));
  // In the relay row just IPv4 would answer, so a gate that probed anyway would return Ipv4Only
  // instead of Both. The loopback and port rows have both switches on, which in Default mode would
  // be an error.
  const Row rows[] = {
      {"both switches", BindMode{}, true, true, false, true, true, err, false},
      {"v4 off", BindMode{}, true, false, false, true, true, FamilyGate::Ipv6Only, false},
      {"v6 off", BindMode{}, false, true, false, true, true, FamilyGate::Ipv4Only, false},
      {"relays disabled", BindMode{}, false, false, true, true, false, FamilyGate::Both, false},
      {"only v4 answers", BindMode{}, false, false, false, true, false, FamilyGate::Ipv4Only, true},
      {"only v6 answers", BindMode{}, false, false, false, false, true, FamilyGate::Ipv6Only, true},
      {"offline", BindMode{}, false, false, false, false, false, FamilyGate::Both, true},
      {"loopback ignores switches", BindMode::loopback(), true, true, false, false, false, FamilyGate::Both,
       false},
      {"port ignores switches", BindMode::fixed_port(4242), true, true, false, false, false, FamilyGate::Both,
       false},
  };
  for (const auto& r : rows) {
    // A fresh world for each row, so the probes recorded belong to that row alone.
    FakeWorld w;
    w.env = {{"KYT_DISABLE_IPV4", r.no4}, {"KYT_DISABLE_IPV6", r.no6}};
    w.v4_up = r.up4;
    w.v6_up = r.up6;
    EXPECT_EQ(decide_gate(r.mode, r.relay_disabled, w.inputs()), r.want) << r.name;
    // Probing is all or nothing: both targets or neither.
    EXPECT_EQ(w.probed.size(), r.probes_run ? 2u : 0u) << r.name;
  }
}

TEST(DecideGate, LinesAndAddresses) {
  EXPECT_EQ(gate_line(FamilyGate::Ipv4Only), "NET_FAMILY_GATE: binding IPv4-only (IPv6 unreachable or disabled)");
  EXPECT_EQ(gate_line(FamilyGate::Ipv6Only), "NET_FAMILY_GATE: binding IPv6-only (IPv4 unreachable or disabled)");
  EXPECT_EQ(gate_line(FamilyGate::Both), "");

  auto texts = [](const std::vector<proto::SocketAddr>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(a.to_string());
    return out;
  };
  using V = std::vector<std::string>;
  // Order matters in these comparisons: IPv4 comes before IPv6 wherever both are bound.
  EXPECT_EQ(texts(bind_addresses(BindMode{}, FamilyGate::Both)), (V{"0.0.0.0:0", "[::]:0"}));
  EXPECT_EQ(texts(bind_addresses(BindMode{}, FamilyGate::Ipv4Only)), (V{"0.0.0.0:0"}));
  EXPECT_EQ(texts(bind_addresses(BindMode{}, FamilyGate::Ipv6Only)), (V{"[::]:0"}));
  EXPECT_EQ(texts(bind_addresses(BindMode::loopback(), FamilyGate::Both)), (V{"127.0.0.1:0", "[::1]:0"}));
  EXPECT_EQ(texts(bind_addresses(BindMode::fixed_port(4242), FamilyGate::Both)),
            (V{"0.0.0.0:4242", "[::]:4242"}));
}

// A TCP listener on loopback with the given backlog; returns its port.
UniqueFd tcp_listener(bool v6, int backlog, std::uint16_t& port) {
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zeroed, so the port is 0 and the system picks a free one, which getsockname reads back below.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_addr = in6addr_loopback;
    len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *s;
  }
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  // getsockname takes the buffer's capacity in len and overwrites it with the address size, so it
  // is set back to the full size first.
  len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

TEST(ProbeReachable, ListenerClosedPortAndBadText) {
  std::uint16_t p4 = 0, p6 = 0;
  auto l4 = tcp_listener(false, 8, p4);
  auto l6 = tcp_listener(true, 8, p6);
  EXPECT_TRUE(probe_reachable("127.0.0.1:" + std::to_string(p4)));
  EXPECT_TRUE(probe_reachable("[::1]:" + std::to_string(p6)));
  // Closing the listener turns the same port number from open to refused, so the target text
  // cannot be what makes the next probe fail.
  l4.reset();
  EXPECT_FALSE(probe_reachable("127.0.0.1:" + std::to_string(p4)));
  // Host names are not resolved, and an IPv6 address needs brackets to set its port apart; such
  // text gives false without a connection attempt.
  EXPECT_FALSE(probe_reachable("localhost:443"));
  EXPECT_FALSE(probe_reachable("::1:443"));
  EXPECT_FALSE(probe_reachable(""));
}

TEST(ProbeReachable, BlackHoleGivesFalseAfterTimeout) {
  // A listener with backlog 0 and one queued connection drops further SYNs.
  std::uint16_t port = 0;
  auto l = tcp_listener(false, 0, port);
  std::string target = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(probe_reachable(target));  // fills the queue (never accepted)
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_reachable(target));
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound tells a time-out from a refusal, which would also give false but at once. It
  // sits 100 ms under the 1500 ms default to allow for timer rounding; the upper bound leaves room
  // for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Each probe waits until the other has started: run one after the other,
// the first would wait out the bound (there only so a serial join fails
// instead of hanging) and the join is shown serial.
TEST(ProbeReachable, JoinRunsBothAtOnce) {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool met[2] = {false, false};
  // Builds a probe that returns r and notes in met[i] whether the other one showed up. The index
  // and result are captured by value because these parameters are gone by the time the probe runs.
  auto meeting = [&](int i, bool r) {
    return [&, i, r] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      // Waiting releases the mutex, which lets the other probe enter and raise the count to 2. The
      // predicate also covers the probe that arrives second, which finds the count complete and
      // does not wait.
      met[i] = cv.wait_for(lock, std::chrono::seconds(30), [&] { return started == 2; });
      return r;
    };
  };
  // Different results for the two probes also reveal a swapped pair.
  auto [a, b] = join_reachability_probes(meeting(0, true), meeting(1, false));
  EXPECT_TRUE(a);
  EXPECT_FALSE(b);
  EXPECT_TRUE(met[0] && met[1]) << "the probes ran one after the other";
  // The thrown int is not a std::exception, so this needs a handler that catches everything; the
  // second probe's true must still come through.
  auto [c, d] = join_reachability_probes([]() -> bool { throw 1; }, [] { return true; });
  EXPECT_FALSE(c);
  EXPECT_TRUE(d);
}

}  // namespace
}  // namespace kyt::net
