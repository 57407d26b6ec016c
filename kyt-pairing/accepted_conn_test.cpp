// Serving accepted connections on a real loopback QUIC endpoint: the
// pairing gate, the ceremony's bound and the bookkeeping around scripted
// responders and the real one, and the subnet branch with the real
// membership exchange.
#include "kyt-pairing/accepted_conn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <latch>

#include "kyt-identity/attachment_store.h"
#include "kyt-identity/peer_addr_store.h"
#include "kyt-net/endpoint_bind.h"
#include "kyt-pairing/pair_joiner.h"
#include "kyt-pairing/pair_key_schedule.h"
#include "kyt-pairing/totp.h"
#include "kyt-pairing/pair_test_support.h"
#include "kyt-pairing/seed_proof_exchange.h"
#include "test-support/temp_dir.h"

namespace kyt::pairing {
namespace {

using testing::soon;
using namespace std::chrono_literals;
using Outcome = std::optional<std::set<std::string>>;

std::shared_ptr<net::Endpoint> bind_loopback(const proto::SigningKey& key) {
  auto ep = net::Endpoint::bind(key.secret_bytes(), {std::string(net::ALPN_NET), std::string(net::ALPN_PAIR)},
                                {*proto::SocketAddr::parse("127.0.0.1:0")}, net::quic_transport_config());
  EXPECT_TRUE(ep) << (ep ? "" : ep.error());
  return ep ? *ep : nullptr;
}

class Registry final : public net::ConnRegistry {
 public:
  net::DialOutcome register_conn(std::shared_ptr<net::Connection> conn, std::set<std::string> subnets,
                                 std::string /*proved_under*/) override {
    std::lock_guard lock(mu);
    got.emplace_back(std::move(conn), std::move(subnets));
    return {got.size(), ""};
  }
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<net::Connection>, std::set<std::string>>> got;
};

// A node serving its endpoint through serve_accepted_conn, with its files
// in a temporary folder and its printed lines kept.
struct Host {
  proto::SigningKey key = proto::generate_signing_key();
  std::shared_ptr<net::Endpoint> ep = bind_loopback(key);
  kyt::testing::TempDir dir{"accepted-"};
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  AcceptedConnDeps deps;
  std::mutex lines_mu;
  std::vector<std::string> lines;

  Host() {
    deps.gate = std::make_shared<PairGate>();
    deps.ceremony_clock = [] { return std::uint64_t{1'800'000'000}; };
    deps.paths = {dir.path() / "subnet.json", dir.path() / "attachment.json", dir.path() / "roster.json",
                  dir.path() / "peer-addrs.json", dir.path() / "epoch"};
    deps.close_wait = 2s;
    deps.key_exchange_bound = 500ms;  // scripted joiners that never send a frame wait no longer
    deps.retry_wait = 1s;             // a failed confirmation no test retries is told soon
    deps.error_line = [this](std::string_view l) {
      std::lock_guard lock(lines_mu);
      lines.emplace_back(l);
    };
  }
  std::string hex() const { return proto::key_to_hex(key.verifying_key().bytes()); }
  // The node serves one subnet, "home"; its stored subnets are returned.
  store::SubnetStore serve_home() {
    store::SubnetStore subnets;
    EXPECT_TRUE(subnets.create("home"));
    EXPECT_TRUE(subnets.save_to(deps.paths.subnets));
    return subnets;
  }
  std::vector<std::string> printed() {
    std::lock_guard lock(lines_mu);
    return lines;
  }
  net::ConnContext context() {
    net::ConnContext ctx;
    ctx.endpoint = ep;
    ctx.shared = registry;
    ctx.node_public_key = key.verifying_key().bytes();
    ctx.seed_source = [path = deps.paths.subnets] {
      std::vector<net::SubnetSeed> out;
      for (const auto& r : store::SubnetStore::load_from(path).subnets) out.push_back({r.name, *r.seed_bytes(), r.epoch});
      return out;
    };
    return ctx;
  }
  // Accepts the next attempt and serves it on a thread of its own.
  std::future<void> serve_next() {
    auto conn = ep->accept(soon());
    EXPECT_TRUE(conn);
    return std::async(std::launch::async, [this, conn] { serve_accepted_conn(conn, context(), deps); });
  }
};

struct Client {
  proto::SigningKey key = proto::generate_signing_key();
  std::shared_ptr<net::Endpoint> ep = bind_loopback(key);
  std::string hex() const { return proto::key_to_hex(key.verifying_key().bytes()); }
  std::shared_ptr<net::Connection> dial(const Host& host, std::string_view alpn) {
    auto c = ep->connect(host.ep->bound_addrs()[0], host.key.verifying_key().bytes(), std::string(alpn), soon());
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }
};

TEST(PairingDispatch, SecondCeremonyIsRefusedBusyWhileOneRuns) {
  Host host;
  std::latch entered(1), release(1);
  host.deps.respond = [&](PairLink&, const proto::VerifyingKey&, const std::vector<store::SubnetRecord>&,
                          const store::RosterStore&, const PairAdmit& admit,
                          std::uint64_t) -> std::expected<PairedJoiner, PairError> {
    if (!admit()) return std::unexpected(PairError::refused({PairRefusal::Kind::Busy, 0}));
    entered.count_down();
    release.wait();
    return std::unexpected(PairError::unknown_subnet("nope"));
  };
  host.deps.close_wait = 100ms;
  Client first, second;
  auto first_conn = first.dial(host, net::ALPN_PAIR);
  auto first_task = host.serve_next();
  entered.wait();

  auto second_conn = second.dial(host, net::ALPN_PAIR);
  host.serve_next().get();  // refused at once
  auto closed = second_conn->wait_closed(soon());
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->application);
  EXPECT_EQ(closed->code, 1U);
  EXPECT_EQ(closed->reason, "pairing busy");
  EXPECT_TRUE(host.printed().empty());

  release.count_down();
  first_task.get();
  EXPECT_EQ(host.printed(), std::vector<std::string>{"PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet nope"});
  EXPECT_TRUE(host.deps.gate->try_take());  // released
}

TEST(PairingDispatch, ConfirmedJoinerIsRecordedUnderTheRosterLock) {
  Host host;
  store::SubnetStore subnets;
  ASSERT_TRUE(subnets.create("home"));
  ASSERT_TRUE(subnets.create("away"));
  ASSERT_TRUE(subnets.create("gone"));
  ASSERT_TRUE(subnets.save_to(host.deps.paths.subnets));
  ASSERT_TRUE(store::AttachmentStore::from_names(std::vector<std::string>{"away"}).save_to(host.deps.paths.attachment));
  Client joiner;
  ASSERT_TRUE(store::RosterStore::update_at(host.deps.paths.roster, [&](store::RosterStore& r) {
    r.add_tombstone("home", joiner.hex(), "1");
    r.add_tombstone("gone", host.hex(), "1");  // its members removed this node: it pairs nobody into it
    return true;
  }));

  std::vector<std::string> served;
  bool own_row_offered = false;
  host.deps.respond = [&](PairLink& link, const proto::VerifyingKey&, const std::vector<store::SubnetRecord>& s,
                          const store::RosterStore& roster, const PairAdmit& admit,
                          std::uint64_t now) -> std::expected<PairedJoiner, PairError> {
    if (!admit()) return std::unexpected(PairError::refused({PairRefusal::Kind::Busy, 0}));
    for (const auto& r : s) served.push_back(r.name);
    const auto* own = roster.find_member("home", host.hex());
    own_row_offered = own && own->last_seen == std::to_string(now);
    // Another writer changes the roster while the ceremony runs.
    (void)store::RosterStore::update_at(host.deps.paths.roster, [](store::RosterStore& r) {
      r.upsert_member("home", std::string(64, 'c'), "other", "m", std::nullopt, "5", 1);
      return true;
    });
    return PairedJoiner{proto::key_to_hex(link.peer_id()), "home", PairIntro{"desk\x1b[2J", "mid\x07"}};
  };
  std::vector<std::pair<std::string, PairIntro>> retired;
  host.deps.retire = [&](store::RosterStore&, std::string_view subnet, std::string_view id, const PairIntro& intro) {
    retired.emplace_back(std::string(subnet) + "/" + std::string(id), intro);
  };

  auto conn = joiner.dial(host, net::ALPN_PAIR);
  auto task = host.serve_next();
  conn->close(0, "");  // ends the close wait
  task.get();

  EXPECT_EQ(served, std::vector<std::string>{"home"});
  EXPECT_TRUE(own_row_offered);
  EXPECT_EQ(host.printed(),
            std::vector<std::string>{"PAIRED: joiner " + joiner.hex() + " recorded in subnet 'home'"});
  ASSERT_EQ(retired.size(), 1U);
  EXPECT_EQ(retired[0].first, "home/" + joiner.hex());
  EXPECT_EQ(retired[0].second, (PairIntro{"desk[2J", "mid"}));

  const store::RosterStore roster = store::RosterStore::load_from(host.deps.paths.roster);
  EXPECT_TRUE(roster.is_member("home", joiner.hex()));  // the tombstone went
  const store::RosterEntry* row = roster.find_member("home", joiner.hex());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->label, "desk[2J");
  EXPECT_EQ(row->machine_id, "mid");
  EXPECT_EQ(row->last_seen, "1800000000");
  EXPECT_EQ(row->lease_epoch, 0U);
  EXPECT_TRUE(row->address);
  EXPECT_TRUE(roster.find_member("home", std::string(64, 'c')));  // kept
  EXPECT_TRUE(roster.find_member("home", host.hex()));
  EXPECT_FALSE(roster.find_member("away", host.hex()));
  EXPECT_TRUE(store::PeerAddrStore::load_from(host.deps.paths.peer_addrs).addrs.contains(joiner.hex()));
}

TEST(PairingDispatch, RosterThatCannotBeSavedIsReportedInsteadOfPaired) {
  Host host;
  std::ofstream(host.dir.path() / "not-a-folder") << "x";
  host.deps.paths.roster = host.dir.path() / "not-a-folder" / "roster.json";
  host.deps.close_wait = 100ms;
  host.deps.respond = [](PairLink& link, const proto::VerifyingKey&, const std::vector<store::SubnetRecord>&,
                         const store::RosterStore&, const PairAdmit& admit,
                         std::uint64_t) -> std::expected<PairedJoiner, PairError> {
    if (!admit()) return std::unexpected(PairError::refused({PairRefusal::Kind::Busy, 0}));
    return PairedJoiner{proto::key_to_hex(link.peer_id()), "home", std::nullopt};
  };
  Client joiner;
  auto conn = joiner.dial(host, net::ALPN_PAIR);
  host.serve_next().get();
  const auto lines = host.printed();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("PAIRING_ROSTER_SAVE_FAIL: roster store io: ")) << lines[0];
  // The address is recorded all the same.
  EXPECT_TRUE(store::PeerAddrStore::load_from(host.deps.paths.peer_addrs).addrs.contains(joiner.hex()));
}

TEST(PairingDispatch, CeremonyPastItsBoundIsDroppedAndTheGateFreed) {
  Host host;
  host.deps.ceremony_bound = 200ms;
  host.deps.close_wait = 100ms;
  // The joiner never opens its stream: waiting for it ends at the link's
  // deadline, and the failure is the bound's.
  host.deps.respond = [](PairLink& link, const proto::VerifyingKey&, const std::vector<store::SubnetRecord>&,
                         const store::RosterStore&, const PairAdmit& admit,
                         std::uint64_t) -> std::expected<PairedJoiner, PairError> {
    if (!admit()) return std::unexpected(PairError::refused({PairRefusal::Kind::Busy, 0}));
    auto s = link.accept_stream();
    return std::unexpected(PairError::io("accept_bi: " + (s ? std::string("opened") : s.error())));
  };
  Client joiner;
  auto conn = joiner.dial(host, net::ALPN_PAIR);
  host.serve_next().get();
  EXPECT_EQ(host.printed(), std::vector<std::string>{"PAIRING_TIMEOUT: ceremony exceeded 0.2s"});
  EXPECT_TRUE(host.deps.gate->try_take());
}

// A dialer racing several addresses keeps the first connection that answers
// and closes the others before opening a stream on them: such a connection
// tried nothing, so nothing is printed and nothing is counted.
TEST(PairingDispatch, AConnectionClosedBeforeItsFirstStreamIsNoAttempt) {
  Host host;
  host.serve_home();
  host.deps.close_wait = 100ms;
  host.deps.key_exchange_bound = 10s;
  Client joiner;
  auto conn = joiner.dial(host, net::ALPN_PAIR);
  auto task = host.serve_next();
  conn->close(0, "");
  task.get();
  EXPECT_TRUE(host.printed().empty());
  auto held = host.deps.gate->try_take();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->rate_limit().entry("home"), nullptr);
}

// The real responder, serving by default. A joiner that says Hello and then
// tries no code (silent, gone, or a step far off) holds the gate only never
// and counts as no failed attempt; a joiner that tries a wrong code counts,
// and the subnet is then blocked for a second from the same clock reading.
TEST(PairingDispatch, TheRealResponderCountsOnlyAttemptsThatTriedACode) {
  Host host;
  host.serve_home();
  host.deps.close_wait = 100ms;
  const std::uint64_t step = 1'800'000'000 / 30;
  enum class Then { Silence, Leave, WrongCode };
  struct Case {
    const char* name;
    const char* subnet;
    std::uint64_t step;
    Then then;
    std::string line;  // empty: not checked
  };
  const Case cases[] = {
      {"unknown subnet", "nope", step, Then::Leave, "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet nope"},
      {"step far off", "home", step + 5, Then::Leave, ""},
      {"hello, then nothing", "home", step, Then::Silence,
       "PAIRING_ATTEMPT_FAIL: pairing wire io: read len: no key exchange in time"},
      {"hello, then gone", "home", step, Then::Leave, ""},
      {"a wrong code", "home", step, Then::WrongCode, ""},
      {"blocked after it", "home", step, Then::WrongCode,
       "PAIRING_ATTEMPT_FAIL: pairing refused: pairing rate-limited — retry in 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = host.printed().size();
    Client joiner;
    auto conn = joiner.dial(host, net::ALPN_PAIR);
    auto task = host.serve_next();
    {
      QuicPairLink link(conn, soon());
      auto io = link.open_stream();
      ASSERT_TRUE(io);
      ASSERT_TRUE(send_pair_frame(**io, PairHello{c.subnet, c.step, std::nullopt}));
      auto answer = read_pair_frame(**io);
      ASSERT_TRUE(answer);
      if (c.then == Then::WrongCode) {
        ASSERT_TRUE(std::holds_alternative<PairAnnounce>(*answer));
        const PairContext context{"home", 1, step, joiner.key.verifying_key().bytes(),
                                  host.key.verifying_key().bytes()};
        InitiatorPake pake = spake_start_initiator(context, "000000");
        PairSpake1 spake1;
        spake1.msg.assign(pake.message.begin(), pake.message.end());
        ASSERT_TRUE(send_pair_frame(**io, spake1));
        (void)read_pair_frame(**io);
      } else if (c.then == Then::Silence) {
        // While this joiner is silent the gate stays free for another.
        EXPECT_TRUE(host.deps.gate->try_take());
        task.wait();
      }
    }  // the stream ends here
    conn->close(0, "");
    task.get();
    const auto lines = host.printed();
    ASSERT_EQ(lines.size(), before + 1);
    if (!c.line.empty()) {
      EXPECT_EQ(lines.back(), c.line);
    }
  }
  auto held = host.deps.gate->try_take();
  ASSERT_TRUE(held);
  const PairRateEntry* entry = held->rate_limit().entry("home");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->failures, 1U) << "the wrong code alone";
}

// A joiner whose code is wrong hears the end of the ceremony at once: the
// holder's side of the stream ends when the holder is done with it, not
// when it lets the connection go.
TEST(PairingDispatch, AWrongCodeEndsTheJoinersAttemptBeforeTheConnectionCloses) {
  Host host;
  const store::SubnetStore subnets = host.serve_home();
  host.deps.close_wait = 30s;
  const std::uint64_t now = 1'800'000'000;
  const std::string right = code_for_step(*subnets.find("home")->seed_bytes(), now / 30);
  Client joiner;
  auto conn = joiner.dial(host, net::ALPN_PAIR);
  auto task = host.serve_next();
  QuicPairLink link(conn, net::Clock::now() + 60s);
  const auto started = std::chrono::steady_clock::now();
  auto joined = pair_initiate(link, joiner.key.verifying_key(), "home", right == "000000" ? "111111" : "000000", now,
                              0, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, PairError::Kind::KeyExchange) << joined.error().message();
  EXPECT_LT(took, 15s);
  conn->close(0, "");
  task.get();
}

// A joiner whose key confirmation failed tries its code once more, on a new
// connection, against the step before: a code typed just before it rotated
// then pairs, and only the pairing is told, not the first attempt's
// failure. A wrong code fails both attempts and both are told; a failure
// whose joiner does not retry is told once the wait for its retry is over.
TEST(PairingDispatch, AFailedConfirmationIsToldOnlyWhenItsRetryFailsToo) {
  const std::uint64_t start = 1'800'000'000;  // the first second of a step
  const std::uint64_t step = start / 30;
  const std::string fail = "PAIRING_ATTEMPT_FAIL: key confirmation failed — pairing aborted";
  enum class Code { StepBefore, Wrong };
  struct Case {
    const char* name;
    Code code;
    bool retries;
    bool paired;
    std::size_t failures_told;
  };
  const Case cases[] = {{"the code of the step before", Code::StepBefore, true, true, 0},
                        {"a wrong code", Code::Wrong, true, false, 2},
                        {"a wrong code, not retried", Code::Wrong, false, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    const store::SubnetStore subnets = host.serve_home();
    const auto seed = *subnets.find("home")->seed_bytes();
    // Each attempt reads the clock two seconds on: the retry is past the
    // second of back-off the failure costs, and in the same step.
    auto clock = std::make_shared<std::atomic<std::uint64_t>>(start);
    host.deps.ceremony_clock = [clock] { return clock->fetch_add(2); };
    host.deps.close_wait = 100ms;
    host.deps.retry_wait = c.retries ? 30s : 300ms;  // a retry takes its failure over at once
    std::string code = code_for_step(seed, step - 1);
    if (c.code == Code::Wrong) {
      for (const std::string candidate : {"000000", "111111", "222222"})
        if (candidate != code && candidate != code_for_step(seed, step)) code = candidate;
    }
    Client joiner;
    const auto attempt = [&](std::uint64_t steps_back) {
      auto conn = joiner.dial(host, net::ALPN_PAIR);
      auto task = host.serve_next();
      QuicPairLink link(conn, soon());
      auto got = pair_initiate(link, joiner.key.verifying_key(), "home", code, start, steps_back, std::nullopt);
      conn->close(0, "");
      return std::make_pair(std::move(got), std::move(task));
    };
    auto [first, first_task] = attempt(0);
    ASSERT_FALSE(first);
    ASSERT_EQ(first.error().kind, PairError::Kind::KeyExchange) << first.error().message();
    if (c.retries) {
      auto [second, second_task] = attempt(1);
      EXPECT_EQ(second.has_value(), c.paired);
      second_task.get();
    }
    first_task.get();

    std::vector<std::string> expected(c.failures_told, fail);
    if (c.paired) expected.push_back("PAIRED: joiner " + joiner.hex() + " recorded in subnet 'home'");
    EXPECT_EQ(host.printed(), expected);
    EXPECT_EQ(store::RosterStore::load_from(host.deps.paths.roster).is_member("home", joiner.hex()), c.paired);
  }
}

// The failure a retry takes over is that of the same joiner in the same
// subnet, at the step after the retry's or the same one (its clock may have
// passed into the next step during its pause); it is taken over once.
TEST(PairRetryHold, ARetryTakesOverOnlyTheFailureOfItsFirstAttempt) {
  const PairAttempt first{"j", "home", 100};
  const std::pair<PairAttempt, bool> cases[] = {
      {{"j", "home", 99}, true},  {{"j", "home", 100}, true},  {{"j", "home", 98}, false},
      {{"j", "home", 101}, false}, {{"k", "home", 99}, false}, {{"j", "work", 99}, false},
  };
  for (const auto& [retry, taken] : cases) {
    SCOPED_TRACE(retry.joiner + "/" + retry.subnet + "/" + std::to_string(retry.step));
    PairRetryHold hold;
    const std::uint64_t ticket = hold.hold(first, "failed");
    EXPECT_EQ(hold.take_over(retry), taken ? std::optional<std::string>("failed") : std::nullopt);
    EXPECT_EQ(hold.take_over(retry), std::nullopt);
    const auto released = hold.release(ticket, std::chrono::steady_clock::now());
    EXPECT_EQ(released, taken ? std::nullopt : std::optional<std::string>("failed"));
  }
}

TEST(SubnetDispatch, ProvenPeerIsRegisteredOthersAreDropped) {
  Host host;
  const store::SubnetRecord home = *host.serve_home().find("home");
  host.deps.proof_bound = 3s;  // room for a loaded machine; the silent case waits it out

  struct Case {
    const char* name;
    std::optional<store::SubnetRecord> seed;  // the dialer's
    bool prove;                               // false: the dialer stays silent
    bool registered;
  };
  store::SubnetRecord other = home;
  other.seed_hex = std::string(40, 'e');
  const Case cases[] = {{"member", home, true, true}, {"stranger", other, true, false}, {"silent", home, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.registry->got.clear();
    Client peer;
    auto conn = peer.dial(host, net::ALPN_NET);
    auto task = host.serve_next();
    Outcome dialed;
    if (c.prove) {
      std::vector<SubnetSeed> seeds;
      seeds.push_back({c.seed->name, SecretBytes<20>(std::span<const std::uint8_t, 20>(*c.seed->seed_bytes())),
                       c.seed->epoch, std::nullopt, 0});
      dialed = seed_proof_exchange(SeedProofRole::Dialer, peer.key.verifying_key().bytes(), *conn, seeds, nullptr,
                                   json::Value(), soon());
    }
    task.get();
    std::lock_guard lock(host.registry->mu);
    ASSERT_EQ(host.registry->got.size(), c.registered ? 1U : 0U);
    if (c.registered) {
      EXPECT_EQ(dialed, std::set<std::string>{"home"});
      EXPECT_EQ(host.registry->got[0].second, std::set<std::string>{"home"});
      EXPECT_EQ(host.registry->got[0].first->peer_id(), peer.key.verifying_key().bytes());
    } else {
      EXPECT_TRUE(conn->wait_closed(soon()));  // dropped
    }
  }
  EXPECT_TRUE(host.printed().empty());
}

}  // namespace
}  // namespace kyt::pairing
