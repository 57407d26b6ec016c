// The rendezvous probe against a meet endpoint in another network
// namespace, reached over a veth pair by its derived id alone.
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <future>
#include <mutex>

#include "kyt-net/dial.h"
#include "kyt-pairing/meet_endpoint.h"
#include "kyt-pairing/meet_rendezvous.h"
#include "kyt-pairing/pair_key_schedule.h"
#include "test-support/eventually.h"
#include "test-support/veth_namespaces.h"

namespace kyt::pairing {
namespace {

using namespace std::chrono_literals;

using kyt::testing::in_netns;

// Fixture for two network namespaces joined by a veth pair: the tests serve meet endpoints in `a`
// and probe from `b`. The bind helpers open sockets in whatever namespace the calling thread is
// in, so each bind and dial goes through `in_netns`.
class MeetNetns : public ::testing::Test {
 protected:
  kyt::testing::VethNamespaces ns{{.ipv4_prefix = "10.79.0", .tag = "m"}};
  std::string a, b;

  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test sees `a` and
    // `b` while they are still empty.
    if (!ns.ok) GTEST_SKIP() << ns.skip_reason;
    a = ns.first;
    b = ns.second;
  }

  // Binds a joining node with a fresh random key, so two probers never share an id. Call it inside
  // `in_netns`. The ALPN it lists is not the rendezvous one: a probe names ALPN_PAIR_MEET itself
  // when it dials.
  static std::shared_ptr<net::Endpoint> prober() {
    proto::KeyBytes secret{};
    randombytes_buf(secret.data(), secret.size());
    net::EndpointOptions o;
    o.relay = net::RelaySetting::disabled();
    o.alpns = {std::string(net::ALPN_NET)};
    // The options hold a pointer, so the key array has to stay alive through the bind call below.
    o.secret_key = &secret;
    net::BindEnv env;
    env.gate.env = [](const char*) { return false; };
    auto ep = net::bind_endpoint(o, env);
    if (!ep) throw std::runtime_error(ep.error().display());
    return *ep;
  }

  // Bound without relay or environment switches; logs nothing.
  static MeetBindSettings quiet_settings() {
    // The `false` is `no_local_discovery`: with the relay disabled, discovery over the veth pair
    // is what turns a derived id into an address, so switching it off would leave the probes
    // nothing to dial.
    MeetBindSettings s{net::RelaySetting::disabled(), net::BindMode::default_mode(), false, {}, {}};
    s.env.gate.env = [](const char*) { return false; };
    s.log_line = [](std::string_view) {};
    s.close_wait = 300ms;
    return s;
  }
};

// Serves one step of "home" and checks three probes in turn: an ordinary one, one made while an
// earlier prober lingers, and one for a subnet nobody serves.
TEST_F(MeetNetns, AProbeOfTheStepsIdGetsTheSnapshotAndOtherSubnetsFindNothing) {
  std::mutex mu;
  std::vector<std::string> lines;
  MeetBindSettings settings{net::RelaySetting::disabled(), net::BindMode::default_mode(), false, {}, {}};
  settings.env.gate.env = [](const char*) { return false; };
  // Runs on the meet endpoint's thread while the test thread may be reading `lines`, hence the
  // mutex on both sides.
  settings.log_line = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  settings.close_wait = 300ms;
  // The address in the record is only payload here: the rendezvous returns it and nothing in this
  // test dials it.
  proto::PeerAddr snapshot{proto::PeerNodeId{proto::generate_signing_key().verifying_key().bytes()},
                           {proto::TransportAddr(*proto::SocketAddr::parse("10.79.0.1:4242"))}};
  auto task = in_netns(a, [&] { return MeetEndpointTask::start(settings, "home", 1000, snapshot); });
  auto ep = in_netns(b, [] { return prober(); });
  // The member serves step 1000; a joiner at step 999 probes 998, 999, 1000.
  // (Dials start on the calling thread, which must be in the prober's
  // namespace.)
  auto found = in_netns(b, [&] { return meet_rendezvous(ep, "home", 999, 10s); });
  ASSERT_TRUE(found) << found.error().display() << "\n" << [&] {
    std::lock_guard lock(mu);
    std::string all;
    for (auto& l : lines) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(*found, snapshot);
  // A prober that never closes holds the meet endpoint only for the close
  // wait: the next one is answered while its connection is still open.
  auto lingering = in_netns(b, [&] {
    // The same derivation `meet_rendezvous_all` does for each step of its window, so this dial
    // reaches the endpoint of step 1000 directly.
    const auto id = meet_endpoint_key(rendezvous_secret("home", 1000)).verifying_key().bytes();
    auto conn = net::connect_endpoint(*ep, proto::PeerAddr{proto::PeerNodeId{id}, {}}, net::ALPN_PAIR_MEET,
                                      net::Clock::now() + 10s);
    EXPECT_TRUE(conn);
    if (!conn) return std::shared_ptr<net::Connection>();
    auto st = (*conn)->open_stream(net::Clock::now() + 10s);
    std::uint8_t one = 1;
    (void)(*st)->write(std::span(&one, 1), net::Clock::now() + 10s);
    (void)(*st)->finish();
    std::array<std::uint8_t, 4> len{};
    EXPECT_TRUE((*st)->read(len, net::Clock::now() + 10s));
    // Handing the connection out keeps it open in `lingering` during the next probe; dropping it
    // here would remove the case under test.
    return *conn;
  });
  // The 10 s allowed here cover the 300 ms close wait easily, but not an endpoint held for the 60
  // s serve bound.
  auto again = in_netns(b, [&] { return meet_rendezvous(ep, "home", 1000, 10s); });
  EXPECT_TRUE(again) << again.error().display();
  // The subnet name goes into the derived secret, so "lab" yields three ids without an endpoint.
  // Discovery hears no address for them and each lookup reports that without dialing.
  auto missed = in_netns(b, [&] { return meet_rendezvous(ep, "lab", 1000, 3s); });
  ASSERT_FALSE(missed);
  // Only the prefix is compared, because the text goes on with the hex id of whichever of the
  // three lookups finished last.
  EXPECT_TRUE(missed.error().display().starts_with("rendezvous meet: connect failed: no known address for node "))
      << missed.error().display();
  // Returns after the serving thread has ended, so no further line can arrive while the log is
  // checked.
  task->abort();
  std::lock_guard lock(mu);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("PAIR_MEET_UP:home step=1000 id=")) << lines[0];
  EXPECT_EQ(lines[1], "PAIR_MEET_ANSWERED:home step=1000");
}

// Checks the size limit from both sides: first the prober against hand-made replies, then a real
// meet endpoint against an oversized probe.
TEST_F(MeetNetns, TheProberTakesAnswersUpTo4096BytesAndTheMeetSideProbesUpTo4096) {
  // A stand-in meet endpoint of step 7 answering with the length given.
  const proto::SigningKey meet_key = meet_endpoint_key(rendezvous_secret("home", 7));
  auto meet = in_netns(a, [&] {
    net::EndpointOptions o;
    o.relay = net::RelaySetting::disabled();
    o.alpns = {std::string(net::ALPN_PAIR_MEET)};
    o.secret_key = &meet_key.secret_bytes();
    net::BindEnv env;
    env.gate.env = [](const char*) { return false; };
    return *net::bind_endpoint(o, env);
  });
  auto ep = in_netns(b, [] { return prober(); });
  const std::string addr = proto::PeerAddr{proto::PeerNodeId{meet_key.verifying_key().bytes()}, {}}.serialize();
  struct Case {
    std::uint32_t length;
    std::string body;
    std::string error;  // empty: found
  };
  // 4096 is the largest length accepted, and the padding shows that trailing spaces do not spoil
  // the record. 4097 is refused on the length prefix alone, so it needs no body. 0 passes the
  // limit, reads nothing and fails only when the empty text is decoded.
  const std::vector<Case> cases = {
      {4096, addr + std::string(4096 - addr.size(), ' '), ""},
      {4097, "", "rendezvous meet protocol error: meet reply too large: 4097"},
      {0, "", "rendezvous meet protocol error: decode addr: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Plays the meet side for one connection. Each wait has a 10 s limit, so the join below
    // returns even when the prober gives up early.
    std::thread serve([&] {
      auto conn = meet->accept(net::Clock::now() + 10s);
      if (!conn) return;
      auto s = conn->accept_stream(net::Clock::now() + 10s);
      if (!s) return;
      std::array<std::uint8_t, 64> buf{};
      // Reads until the prober finishes its side of the stream, which shows as a read of 0 bytes.
      while (auto n = (*s)->read(buf, net::Clock::now() + 10s)) {
        if (*n == 0) break;
      }
      // The length goes out big-endian, as `meet_probe` reads it: 4096 becomes 0, 0, 16, 0 and
      // 4097 becomes 0, 0, 16, 1.
      std::vector<std::uint8_t> out{static_cast<std::uint8_t>(c.length >> 24), static_cast<std::uint8_t>(c.length >> 16),
                                    static_cast<std::uint8_t>(c.length >> 8), static_cast<std::uint8_t>(c.length)};
      out.insert(out.end(), c.body.begin(), c.body.end());
      (void)(*s)->write(out, net::Clock::now() + 10s);
      (void)(*s)->finish();
      (void)conn->wait_closed(net::Clock::now() + 10s);
    });
    auto r = in_netns(b, [&] {
      return timed_meet_probe(*ep, meet_key.verifying_key().bytes(), net::Clock::now() + 10s);
    });
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable would terminate the program.
    serve.join();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->id.bytes, meet_key.verifying_key().bytes());
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
    }
  }

  // The meet side refuses a probe longer than 4096 bytes without answering.
  std::mutex mu;
  std::vector<std::string> lines;
  MeetBindSettings settings{net::RelaySetting::disabled(), net::BindMode::default_mode(), false, {}, {}};
  settings.env.gate.env = [](const char*) { return false; };
  settings.log_line = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  auto task = in_netns(a, [&] { return MeetEndpointTask::start(settings, "home", 9, {}); });
  const auto id = meet_endpoint_key(rendezvous_secret("home", 9)).verifying_key().bytes();
  // Each outcome comes back as text, so a failure shows how far the exchange got. A stream that
  // ended cleanly would give "read 0"; "no answer" means the read itself failed.
  auto answer = in_netns(b, [&]() -> std::string {
    auto conn = net::connect_endpoint(*ep, proto::PeerAddr{proto::PeerNodeId{id}, {}}, net::ALPN_PAIR_MEET,
                                      net::Clock::now() + 10s);
    if (!conn) return conn.error().display();
    auto s = (*conn)->open_stream(net::Clock::now() + 10s);
    if (!s) return s.error().message();
    (void)(*s)->write(std::vector<std::uint8_t>(5000, 1), net::Clock::now() + 10s);
    (void)(*s)->finish();
    std::array<std::uint8_t, 4> len{};
    auto n = (*s)->read(len, net::Clock::now() + 10s);
    return n ? "read " + std::to_string(*n) : "no answer";
  });
  EXPECT_EQ(answer, "no answer");
  // The prober can see the stream end before the meet side has logged why.
  EXPECT_TRUE(kyt::testing::eventually([&] {
    std::lock_guard lock(mu);
    return lines.size() >= 2;
  }));
  task->abort();
  std::lock_guard lock(mu);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "PAIR_MEET_SERVE_ERR:home: rendezvous meet protocol error: read probe: more than 4096 bytes");
}

// Once one probe of a rendezvous answered, the others end at once: a meet
// id whose endpoint takes the connection and never answers sees it closed
// long before that probe's own deadline.
TEST_F(MeetNetns, TheFirstAnswerEndsTheOtherProbes) {
  MeetBindSettings settings{net::RelaySetting::disabled(), net::BindMode::default_mode(), false, {}, {}};
  settings.env.gate.env = [](const char*) { return false; };
  settings.log_line = [](std::string_view) {};
  auto task = in_netns(a, [&] { return MeetEndpointTask::start(settings, "home", 9, {}); });
  // A joiner at step 9 probes steps 8, 9 and 10. This endpoint holds the id of step 8, and nothing
  // ever accepts a stream on it.
  auto silent = in_netns(a, [&] {
    // Copied into a local because the signing key is a temporary: a pointer to its own bytes would
    // dangle before the bind.
    auto secret = meet_endpoint_key(rendezvous_secret("home", 8)).secret_bytes();
    net::EndpointOptions o;
    o.relay = net::RelaySetting::disabled();
    o.alpns = {std::string(net::ALPN_PAIR_MEET)};
    o.secret_key = &secret;
    net::BindEnv env = settings.env;
    env.transport.unproven_deadline = 0ms;  // it keeps what it took in
    auto ep = net::bind_endpoint(o, env);
    if (!ep) throw std::runtime_error(ep.error().display());
    return *ep;
  });
  auto ep = in_netns(b, [] { return prober(); });
  // The 120 s probe deadline lies far beyond the 30 s allowed below, so the deadline cannot be
  // what closes the silent connection.
  auto found = in_netns(b, [&] { return meet_rendezvous(ep, "home", 9, 120s); });
  ASSERT_TRUE(found) << found.error().display();
  // The answer of step 9 makes `abort_others` close the connections already recorded; one made
  // later is turned away by `watch` and closed as well.
  EXPECT_TRUE(kyt::testing::eventually([&] { return silent->connection_count() == 0; }, 30s))
      << "the probe of step 8 was left to run to its deadline";
  task->abort();
}

// Two machines serve the same meet id (two subnets of one name, or two
// members of one): a gathering rendezvous hears both and returns each
// answer once; the plain rendezvous still takes the first.
TEST_F(MeetNetns, AGatheringRendezvousHearsEveryMachineOfTheId) {
  const auto settings = quiet_settings();
  // Every record gets a fresh id. Answers are merged by id, so two records sharing one would come
  // back as a single answer.
  const auto snapshot_of = [](const char* addr) {
    return proto::PeerAddr{proto::PeerNodeId{proto::generate_signing_key().verifying_key().bytes()},
                           {proto::TransportAddr(*proto::SocketAddr::parse(addr))}};
  };
  const proto::PeerAddr ours = snapshot_of("10.79.0.1:4242"), theirs = snapshot_of("10.79.0.1:4343");
  auto first = in_netns(a, [&] { return MeetEndpointTask::start(settings, "home", 1000, ours); });
  // Same subnet and step, hence the same derived key and id as the first: only their addresses
  // tell the two apart, and the gathering probes each address it hears.
  auto second = in_netns(a, [&] { return MeetEndpointTask::start(settings, "home", 1000, theirs); });
  auto ep = in_netns(b, [] { return prober(); });
  auto all = in_netns(b, [&] { return meet_rendezvous_all(ep, "home", 1000, 10s); });
  ASSERT_TRUE(all) << all.error().display();
  auto sorted = *all;
  // Answers are listed in the order they arrive, which can differ between runs, so both sides are
  // sorted by id before comparing.
  std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  auto want = std::vector{ours, theirs};
  std::sort(want.begin(), want.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  EXPECT_EQ(sorted, want);
  // The plain rendezvous gathers for 0 ms and so ends with the first answer, which may come from
  // either machine.
  auto one = in_netns(b, [&] { return meet_rendezvous(ep, "home", 1000, 10s); });
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_TRUE(*one == ours || *one == theirs);
  first->abort();
  second->abort();
}

// A prober whose handshake fails (it offers another protocol) is reported
// as a serve error of the connecting stage; the endpoint goes on serving.
TEST_F(MeetNetns, AFailedHandshakeIsAServeErrorAndServingGoesOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  MeetBindSettings settings{net::RelaySetting::disabled(), net::BindMode::default_mode(), false, {}, {}};
  settings.env.gate.env = [](const char*) { return false; };
  settings.error_pause = 10ms;
  settings.log_line = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  auto task = in_netns(a, [&] { return MeetEndpointTask::start(settings, "home", 9, {}); });
  const auto id = meet_endpoint_key(rendezvous_secret("home", 9)).verifying_key().bytes();
  auto outcomes = in_netns(b, [&] {
    auto ep = prober();
    // Dials the right id with the wrong protocol, so the handshake fails before any stream exists.
    auto wrong = net::connect_endpoint(*ep, proto::PeerAddr{proto::PeerNodeId{id}, {}}, net::ALPN_NET,
                                       net::Clock::now() + 10s);
    // The same prober then asks properly, which shows that the failed handshake did not end the
    // serving loop.
    auto right = timed_meet_probe(*ep, id, net::Clock::now() + 10s);
    return std::pair{wrong.has_value(), right.has_value()};
  });
  EXPECT_FALSE(outcomes.first);
  EXPECT_TRUE(outcomes.second);
  // Searches the whole log by prefix, so the check does not depend on the position of a line or on
  // the error detail after it.
  const auto logged = [&](std::string_view start) {
    std::lock_guard lock(mu);
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(start); });
  };
  EXPECT_TRUE(kyt::testing::eventually(
      [&] { return logged("PAIR_MEET_SERVE_ERR:home: rendezvous meet protocol error: connecting: "); }));
  EXPECT_TRUE(kyt::testing::eventually([&] { return logged("PAIR_MEET_ANSWERED:home step=9"); }));
  task->abort();
}

// A member that leaves a subnet answers no rendezvous of it from then on,
// though the endpoints of its current step would otherwise run out their
// two steps.
TEST_F(MeetNetns, AMeetHostAnswersNoProbeForASubnetItNoLongerServes) {
  const MeetBindSettings settings = quiet_settings();
  // Written by the test and read through `served` on the host's side, hence atomic.
  std::atomic<bool> serving{true};
  MeetHostSources sources;
  sources.clock = [] { return static_cast<std::uint64_t>(std::time(nullptr)); };
  sources.served = [&] { return serving ? std::vector<std::string>{"home"} : std::vector<std::string>{}; };
  const proto::PeerAddr snapshot{proto::PeerNodeId{proto::generate_signing_key().verifying_key().bytes()}, {}};
  sources.own_address = [&] { return snapshot; };
  sources.node_gone = [] { return false; };
  // The host binds new endpoints at each step from its own thread. Started from `a`, that thread
  // begins in the same namespace.
  auto host = in_netns(a, [&] { return MeetHost::start(settings, sources); });
  auto ep = in_netns(b, [] { return prober(); });
  // The step is worked out anew for each call, from the clock the host uses: at second 60 it is 60
  // / 30 = 2, and steps 1, 2 and 3 are probed. A boundary passing between the calls therefore does
  // no harm.
  const auto probe = [&] { return in_netns(b, [&] { return meet_rendezvous(ep, "home", sources.clock() / 30, 3s); }); };
  EXPECT_TRUE(kyt::testing::eventually([&] { return probe().has_value(); }, 20s)) << "the member never answered";
  serving = false;
  // Probes at once, while the host may still need up to a second to abort its endpoints, so the
  // check made before each answer has to hold on its own.
  const MeetResult after = probe();
  // The streamed text is evaluated only when the check fails, which is when `after` does hold a
  // record to print.
  EXPECT_FALSE(after) << "answered with " << after->serialize() << " after the subnet was left";
  host->stop();
}

// A rendezvous answer naming the probing node itself (its own meet endpoint
// still up) is no member to join through.
TEST_F(MeetNetns, AnAnswerNamingTheProberItselfIsNotTaken) {
  const MeetBindSettings settings = quiet_settings();
  auto ep = in_netns(b, [] { return prober(); });
  // The served record carries the prober's own id, so the prober has to be bound first.
  // `meet_rendezvous_all` turns such an answer into an error, and as steps 8 and 10 have no
  // endpoint, no answer is left.
  auto task = in_netns(a, [&] { return MeetEndpointTask::start(settings, "home", 9, proto::PeerAddr{{ep->id()}, {}}); });
  const MeetResult found = in_netns(b, [&] { return meet_rendezvous(ep, "home", 9, 10s); });
  EXPECT_FALSE(found) << "took its own address " << found->serialize();
  task->abort();
}

}  // namespace
}  // namespace kyt::pairing
