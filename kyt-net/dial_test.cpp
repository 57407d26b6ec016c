/*
 * Exercises connect_endpoint and dial_peer over real endpoints on the loopback interface. Wrong
 * nodes are live endpoints with another key, dead paths are bound sockets nobody reads, and fakes
 * take the place of the discovery lookup, the registry and the proof. The connect tests check
 * which address wins, the error text and the timing; the dial tests check what reaches the proof
 * and the registry. Error texts are compared whole, so rewording one in the dial code fails here.
 */
#include "kyt-net/dial.h"

#include <sodium.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kyt-net/endpoint_bind.h"
#include "kyt-net/node_key_test_support.h"
#include "kyt-platform/unique_fd.h"
#include "test-support/eventually.h"

namespace kyt::net {
namespace {

using namespace std::chrono_literals;
using kyt::testing::eventually;

// Binds an endpoint under a fresh random key, so each call makes a distinct node. Port 0 lets the
// system choose a free port. The tests rely on bound_addrs() keeping the order given here: [0] is
// IPv4, [1] is IPv6.
std::shared_ptr<Endpoint> node(std::vector<proto::SocketAddr> at = {*proto::SocketAddr::parse("127.0.0.1:0"),
                                                                      *proto::SocketAddr::parse("[::1]:0")}) {
  proto::KeyBytes k;
  randombytes_buf(k.data(), k.size());
  auto ep = Endpoint::bind(k, {NET}, at, quic_transport_config());
  EXPECT_TRUE(ep.has_value());
  return *ep;
}

// The addresses need not belong to ep, which is how a record can point at a silent socket or
// another node. They are inserted into the record's own container, so the dial follows its order,
// not the vector's.
proto::PeerAddr record(const Endpoint& ep, std::vector<proto::SocketAddr> addrs) {
  proto::PeerAddr r{proto::PeerNodeId{ep.id()}, {}};
  for (auto& a : addrs) r.addrs.insert(a);
  return r;
}

// A UDP socket that swallows everything: a path that never answers.
struct Silent {
  // Kept open but not read: while the port is bound the kernel sends no ICMP port unreachable, so
  // a dial hears nothing instead of an early refusal.
  platform::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM, 0)};
  proto::SocketAddr addr;
  Silent() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The zeroed struct asked for port 0, so the port really given has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    addr = *proto::SocketAddr::parse("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  }
};

TEST(ConnectEndpoint, PathsInRecordOrderFirstConfirmedWins) {
  auto a = node(), b = node(), c = node();
  Silent dead;
  auto b6 = b->bound_addrs()[1], c4 = c->bound_addrs()[0];
  auto relay = proto::TransportAddr{proto::RelayUrl{*proto::WebUrl::parse("https://relay.example/")}};
  struct Row {
    const char* name;
    std::vector<proto::SocketAddr> addrs;
    bool extra_relay;
    std::string want_error;  // empty: success
  };
  const std::string bhex = proto::key_to_hex(b->id());
  // An endpoint of c answers with c's key while the record names b, which gives the mismatch. With
  // two wrong nodes the IPv4 attempt starts 50 ms before the IPv6 one, so its failure is expected
  // first in the joined text.
  const Row rows[] = {
      {"silent then live", {dead.addr, b6}, false, ""},
      {"wrong node then live", {c4, b6}, true, ""},
      {"only a wrong node", {c4}, false, "connect failed: node id mismatch at " + c4.to_string()},
      {"two wrong nodes", {c4, c->bound_addrs()[1]}, false,
       "connect failed: node id mismatch at " + c4.to_string() + "; node id mismatch at " +
           c->bound_addrs()[1].to_string()},
      {"no address", {}, false, "connect failed: no known address for node " + bhex},
      {"only a relay", {}, true, "connect failed: no known address for node " + bhex},
  };
  for (const auto& r : rows) {
    auto rec = record(*b, r.addrs);
    if (r.extra_relay) rec.addrs.insert(relay);
    auto conn = connect_endpoint(*a, rec, NET, Clock::now() + 10s);
    if (r.want_error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(conn.has_value()) << r.name << ": " << conn.error().display();
      EXPECT_EQ((*conn)->peer_id(), b->id()) << r.name;
    } else {
      ASSERT_FALSE(conn.has_value()) << r.name;
      EXPECT_EQ(conn.error().display(), r.want_error) << r.name;
    }
  }
}

TEST(ConnectEndpoint, UnboundFamilyIsNoAddressAndDeadlineCancelsEverything) {
  auto v4only = node({*proto::SocketAddr::parse("127.0.0.1:0")});
  auto b = node();
  // b's second address is IPv6 and this endpoint bound IPv4 only, so nothing is queued and the
  // error equals that of an empty record.
  auto conn = connect_endpoint(*v4only, record(*b, {b->bound_addrs()[1]}), NET, Clock::now() + 5s);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().display(), "connect failed: no known address for node " + proto::key_to_hex(b->id()));

  Silent dead;
  auto t0 = Clock::now();
  // A silent path reports no failure of its own, so the error holds just the deadline's text.
  conn = connect_endpoint(*v4only, record(*b, {dead.addr}), NET, Clock::now() + 300ms);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().display(), "connect failed: timed out");
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(eventually([&] { return v4only->connection_count() == 0; }));
}

// The acceptor's side of a dial that was given up: the connection, offered
// or not, ends and the endpoint keeps nothing.
void expect_peer_saw_close(Endpoint& peer) {
  if (auto seen = peer.accept(Clock::now() + 100ms)) {
    EXPECT_TRUE(seen->wait_closed(Clock::now() + 10s));
  }
  EXPECT_TRUE(eventually([&] { return peer.connection_count() == 0; }));
}

// Answers nothing until query has been called, so a dial that looked up without asking would find
// no address. The count is not reset: later dials on the same object get the answer without a
// query.
struct FakeLookup : AddressLookup {
  std::mutex mu;
  std::vector<proto::SocketAddr> answer;
  int queries = 0;
  std::vector<proto::SocketAddr> lookup(const proto::KeyBytes&) override {
    std::lock_guard l(mu);
    return queries ? answer : std::vector<proto::SocketAddr>{};
  }
  void query(const proto::KeyBytes&) override {
    std::lock_guard l(mu);
    ++queries;
  }
};

TEST(ConnectEndpoint, DiscoveryAnswersAnEmptyRecordAndJoinsLater) {
  auto a = node(), b = node();
  auto lookup = std::make_shared<FakeLookup>();
  lookup->answer = {b->bound_addrs()[0]};
  a->set_lookup(lookup);
  auto conn = connect_endpoint(*a, record(*b, {}), NET, Clock::now() + 10s);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  EXPECT_EQ(lookup->queries, 1);
  // A record whose only address is silent: the discovered one joins at 2 s.
  Silent dead;
  auto t0 = Clock::now();
  conn = connect_endpoint(*a, record(*b, {dead.addr}), NET, Clock::now() + 10s);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  // The silent address fills the queue, so discovery is first read 2000 ms after the start; 1900
  // leaves some tolerance.
  EXPECT_GE(Clock::now() - t0, 1900ms);
  // Nobody answers: no known address after the wait.
  lookup->answer.clear();
  // The empty answer makes this dial wait out the 2 s, well inside its 10 s deadline, so it
  // reports a missing address and not a timeout.
  conn = connect_endpoint(*a, record(*b, {}), NET, Clock::now() + 10s);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().display(), "connect failed: no known address for node " + proto::key_to_hex(b->id()));
}

struct FakeRegistry : ConnRegistry {
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<Connection>, std::set<std::string>>> table;
  DialOutcome register_conn(std::shared_ptr<Connection> conn, std::set<std::string> subnets,
                            std::string /*proved_under*/) override {
    std::lock_guard l(mu);
    std::string hex = proto::key_to_hex(conn->peer_id());
    table.emplace_back(std::move(conn), std::move(subnets));
    // The id is the table size after the insert: 1 for the first connection, 2 for the second.
    return {table.size(), hex};
  }
};

// Returns the preset result whatever it is given: a set, even an empty one, is a finished proof,
// nullopt a failed one. The call count and the snapshot show whether, and with what, it was asked.
struct FakeProof : SeedProofDialer {
  std::optional<std::set<std::string>> result;
  std::chrono::milliseconds stall{0};
  bool outlast_deadline = false;  // stall until the dial's deadline has passed
  std::atomic<int> calls{0};
  std::vector<SubnetSeed> seen;
  std::optional<std::set<std::string>> seed_proof_dial(const proto::KeyBytes&, const std::vector<SubnetSeed>& snapshot,
                                                       const std::any&, Connection& conn, const json::Value&,
                                                       Deadline deadline) override {
    ++calls;
    seen = snapshot;
    EXPECT_EQ(conn.alpn(), NET);
    std::this_thread::sleep_for(stall);
    // Waking 10 ms past the deadline makes dial_peer's check after the proof fail although the
    // proof itself succeeds.
    if (outlast_deadline) std::this_thread::sleep_until(deadline + 10ms);
    return result;
  }
};

struct DialFixture {
  std::shared_ptr<Endpoint> a = node(), b = node();
  std::shared_ptr<FakeRegistry> reg = std::make_shared<FakeRegistry>();
  std::shared_ptr<FakeProof> proof = std::make_shared<FakeProof>();
  int seed_calls = 0;
  // Each call builds a new context around the same registry and proof, so counts add up over
  // several dials of one fixture. The seed source captures this, so the fixture has to outlive the
  // context.
  ConnContext ctx(bool with_seeds = true) {
    ConnContext c;
    c.endpoint = a;
    c.shared = reg;
    c.node_public_key = a->id();
    c.proof = proof;
    if (with_seeds)
      c.seed_source = [this] {
        ++seed_calls;
        return std::vector<SubnetSeed>{SubnetSeed{"home", {}, 3, std::nullopt, 0}};
      };
    return c;
  }
  proto::PeerAddr peer() const { return record(*b, {b->bound_addrs()[0]}); }
};

TEST(DialPeer, RegistersWithWhatTheProofYields) {
  struct Row {
    const char* name;
    bool seeds;
    std::optional<std::set<std::string>> proof;
    std::set<std::string> registered;
  };
  // The last row's proof would fail if asked; success there shows that it is skipped without a
  // seed source.
  const Row rows[] = {
      {"proved", true, std::set<std::string>{"home", "work"}, {"home", "work"}},
      {"empty set", true, std::set<std::string>{}, {}},
      {"no seed source", false, std::nullopt, {}},
  };
  for (const auto& r : rows) {
    DialFixture f;
    f.proof->result = r.proof;
    auto out = dial_peer(f.ctx(r.seeds), f.peer());
    ASSERT_TRUE(out.has_value()) << r.name << ": " << out.error();
    EXPECT_EQ(*out, (DialOutcome{1, proto::key_to_hex(f.b->id())})) << r.name;
    ASSERT_EQ(f.reg->table.size(), 1u) << r.name;
    EXPECT_EQ(f.reg->table[0].second, r.registered) << r.name;
    EXPECT_EQ(f.proof->calls, r.seeds ? 1 : 0) << r.name;
    EXPECT_EQ(f.seed_calls, r.seeds ? 1 : 0) << r.name;
    if (r.seeds) {
      ASSERT_EQ(f.proof->seen.size(), 1u);
      EXPECT_EQ(f.proof->seen[0].name, "home");
    }
  }
}

TEST(DialPeer, FailedProofClosesAndRegistersNothing) {
  DialFixture f;
  f.proof->result = std::nullopt;
  auto out = dial_peer(f.ctx(), f.peer());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "seed-proof failed: peer is not a subnet member");
  EXPECT_TRUE(f.reg->table.empty());
  // The registry did not take the connection, so dropping dial_peer's own handle is what must
  // close it.
  expect_peer_saw_close(*f.b);
}

TEST(DialPeer, ConnectFailureAbandonmentAndRepeatedDials) {
  DialFixture f;
  f.proof->result = std::set<std::string>{};
  // A wrong node at the address: nothing proved, nothing registered.
  auto c = node();
  auto out = dial_peer(f.ctx(), record(*f.b, {c->bound_addrs()[0]}));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "connect failed: node id mismatch at " + c->bound_addrs()[0].to_string());
  // Both counts stay at 0 because the connect fails before dial_peer reads the seeds.
  EXPECT_EQ(f.seed_calls, 0);
  EXPECT_EQ(f.proof->calls, 0);
  // Abandoned while the proof runs: closed, never registered. The deadline
  // leaves the connect ample time on a busy machine; the proof outlasts it.
  f.proof->outlast_deadline = true;
  out = dial_peer(f.ctx(), f.peer(), Clock::now() + 3s);
  ASSERT_FALSE(out.has_value());
  // No "connect failed" prefix: the connect had finished, and the check after the proof ended the
  // dial.
  EXPECT_EQ(out.error(), "timed out");
  EXPECT_EQ(f.proof->calls, 1);
  EXPECT_TRUE(f.reg->table.empty());
  expect_peer_saw_close(*f.b);
  // Two dials of one peer: two connections, two ids.
  f.proof->outlast_deadline = false;
  auto d1 = dial_peer(f.ctx(), f.peer());
  auto d2 = dial_peer(f.ctx(), f.peer());
  ASSERT_TRUE(d1 && d2);
  EXPECT_NE(d1->conn_id, d2->conn_id);
  EXPECT_NE(f.reg->table[0].first.get(), f.reg->table[1].first.get());
}

}  // namespace
}  // namespace kyt::net
