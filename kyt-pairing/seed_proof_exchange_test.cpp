// The membership exchange between two real QUIC endpoints on loopback, with
// the real hooks over store files in temporary folders, and a scripted peer
// where an honest one cannot show the fault.
#include "kyt-pairing/seed_proof_exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <span>
#include <thread>

#include "kyt-identity/attachment_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-net/endpoint_bind.h"
#include "kyt-pairing/meet_endpoint.h"
#include "kyt-pairing/pair_test_support.h"
#include "kyt-pairing/seed_proof_msg.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt::pairing {
namespace {

using testing::soon;
using namespace std::chrono_literals;
using Outcome = std::optional<std::set<std::string>>;

// One node: its endpoint, and its subnet, roster and address files.
struct Node {
  proto::SigningKey key = proto::generate_signing_key();
  std::shared_ptr<net::Endpoint> ep;
  kyt::testing::TempDir dir{"proof-node-"};
  MembershipPaths paths{dir.path() / "roster.json", dir.path() / "subnet.json", dir.path() / "peer-addrs.json",
                        dir.path() / "epoch"};
  MembershipHooks hooks;

  explicit Node(net::TransportConfig config = net::quic_transport_config()) {
    auto bound = net::Endpoint::bind(key.secret_bytes(), {std::string(net::ALPN_NET), std::string(net::ALPN_PAIR)},
                                     {*proto::SocketAddr::parse("127.0.0.1:0")}, config);
    EXPECT_TRUE(bound) << (bound ? "" : bound.error());
    if (bound) ep = *bound;
    hooks = build_membership_hooks(hex(), paths, [] { return std::uint64_t{1700}; });
  }
  proto::KeyBytes id() const { return key.verifying_key().bytes(); }
  std::string hex() const { return proto::key_to_hex(id()); }

  void hold(std::string_view subnet, std::uint8_t fill, std::uint64_t epoch = 1) {
    const std::array<std::uint8_t, 20> seed = filled(fill);
    ASSERT_TRUE(store::SubnetStore::update_at(paths.subnets, [&](store::SubnetStore& s) {
      return s.insert_seeded(subnet, seed, epoch).has_value();
    }));
  }
  // A rotation: `fill` at epoch + 1, the old seed kept as the previous one.
  void rotate(std::string_view subnet, std::uint8_t fill) {
    ASSERT_TRUE(store::SubnetStore::update_at(paths.subnets, [&](store::SubnetStore& s) {
      const auto* r = s.find(subnet);
      const std::array<std::uint8_t, 20> seed = filled(fill);
      return r && s.adopt_seed(subnet, seed, r->epoch + 1).value_or(false);
    }));
  }
  void list_member(const Node& peer, std::string_view subnet) {
    ASSERT_TRUE(store::RosterStore::update_at(paths.roster, [&](store::RosterStore& r) {
      r.upsert_member(subnet, peer.hex(), "peer", "m", std::nullopt, "1", 0);
      return true;
    }));
  }
  void tombstone(const Node& peer, std::string_view subnet, std::string_view stamp = "1") {
    ASSERT_TRUE(store::RosterStore::update_at(paths.roster, [&](store::RosterStore& r) {
      r.add_tombstone(subnet, peer.hex(), stamp);
      return true;
    }));
  }
  std::vector<SubnetSeed> seeds() const {
    std::vector<SubnetSeed> out;
    for (const auto& r : store::SubnetStore::load_from(paths.subnets).subnets) {
      SubnetSeed s{r.name, SecretBytes<20>(std::span<const std::uint8_t, 20>(*r.seed_bytes())), r.epoch,
                   std::nullopt, 0};
      if (auto prev = r.prev_seed_bytes()) {
        s.prev_seed.emplace(std::span<const std::uint8_t, 20>(prev->first));
        s.prev_epoch = prev->second;
      }
      if (auto withdrawn = r.withdrawn_seed_bytes()) s.withdrawn_seed.emplace(std::span<const std::uint8_t, 20>(*withdrawn));
      out.push_back(std::move(s));
    }
    return out;
  }
  store::SubnetRecord record(std::string_view subnet) const {
    const store::SubnetStore all = store::SubnetStore::load_from(paths.subnets);
    const auto* r = all.find(subnet);
    return r ? *r : store::SubnetRecord{};
  }
  store::RosterStore roster() const { return store::RosterStore::load_from(paths.roster); }

  static std::array<std::uint8_t, 20> filled(std::uint8_t v) {
    std::array<std::uint8_t, 20> a{};
    a.fill(v);
    return a;
  }
};

// Counts the frames one side writes (each frame is two writes: length,
// body).
class CountingSink final : public ByteSink {
 public:
  CountingSink(std::shared_ptr<ByteSink> inner, std::atomic<int>& writes) : inner_(std::move(inner)), writes_(writes) {}
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
    ++writes_;
    return inner_->write_all(bytes);
  }
  std::expected<void, std::string> finish() override { return inner_->finish(); }

 private:
  std::shared_ptr<ByteSink> inner_;
  std::atomic<int>& writes_;
};

struct Exchanged {
  Outcome dialer, acceptor;
  int frames = 0;
};

// `dialer` dials `acceptor` and both run the exchange, each with its own
// seeds and, when `with_hooks`, its own hooks.
Exchanged exchange(Node& dialer, Node& acceptor, bool with_hooks) {
  std::atomic<int> writes{0};
  auto counted = [&](std::shared_ptr<net::Stream> s) {
    ProofStream ps = quic_proof_stream(std::move(s), soon());
    ps.send = std::make_shared<CountingSink>(ps.send, writes);
    return ps;
  };
  auto accepted = std::async(std::launch::async, [&]() -> Outcome {
    auto conn = acceptor.ep->accept(soon());
    if (!conn) return std::nullopt;
    const auto seeds = acceptor.seeds();
    SeedProofParams p{SeedProofRole::Acceptor, acceptor.id(), conn->peer_id(), &seeds,
                      with_hooks ? &acceptor.hooks : nullptr, json::Value()};
    auto out = seed_proof_exchange(p, [&]() -> std::optional<ProofStream> {
      auto s = conn->accept_stream(soon());
      if (!s) return std::nullopt;
      return counted(*s);
    });
    (void)conn->wait_closed(soon());  // the dialer's end
    return out;
  });
  Exchanged run;
  auto conn = dialer.ep->connect(acceptor.ep->bound_addrs()[0], acceptor.id(), std::string(net::ALPN_NET), soon());
  EXPECT_TRUE(conn);
  if (conn) {
    const auto seeds = dialer.seeds();
    SeedProofParams p{SeedProofRole::Dialer, dialer.id(), (*conn)->peer_id(), &seeds,
                      with_hooks ? &dialer.hooks : nullptr, json::Value()};
    run.dialer = seed_proof_exchange(p, [&]() -> std::optional<ProofStream> {
      auto s = (*conn)->open_stream(soon());
      if (!s) return std::nullopt;
      return counted(*s);
    });
    // The acceptor wrote its last frame before the dialer could read it.
    (*conn)->close(0, "");
  }
  run.acceptor = accepted.get();
  run.frames = writes / 2;
  return run;
}

TEST(SeedProofExchange, SharedSubnetsAreProvedWithTwoPlusTwoNFramesWithoutHooks) {
  Node a, b;
  a.hold("work", 1);
  a.hold("home", 2);
  a.hold("solo", 3);
  b.hold("other", 4);
  b.hold("work", 1);
  b.hold("home", 2);
  const Exchanged run = exchange(a, b, false);
  const std::set<std::string> both{"home", "work"};
  EXPECT_EQ(run.dialer, both);
  EXPECT_EQ(run.acceptor, both);
  EXPECT_EQ(run.frames, 2 + 2 * 2);
}

// Fifty subnets: a hundred proof frames queued at once on each side.
TEST(SeedProofExchange, FiftySharedSubnets) {
  Node a, b;
  for (int i = 0; i < 50; ++i) {
    a.hold("subnet-" + std::to_string(i), static_cast<std::uint8_t>(i));
    b.hold("subnet-" + std::to_string(i), static_cast<std::uint8_t>(i));
  }
  const Exchanged run = exchange(a, b, false);
  ASSERT_TRUE(run.dialer && run.acceptor);
  EXPECT_EQ(run.dialer->size(), 50U);
  EXPECT_EQ(run.acceptor, run.dialer);
  EXPECT_EQ(run.frames, 2 + 2 * 50);
}

TEST(SeedProofExchange, HooksAddSixFramesAndSwapTheRowsOfVerifiedSubnets) {
  Node a, b;
  a.hold("home", 2);
  b.hold("home", 2);
  b.hold("other", 5);
  const Exchanged run = exchange(a, b, true);
  EXPECT_EQ(run.dialer, std::set<std::string>{"home"});
  EXPECT_EQ(run.acceptor, std::set<std::string>{"home"});
  EXPECT_EQ(run.frames, 6 + 2 * 1);
  // Each side now lists the other in the subnet they proved.
  EXPECT_TRUE(a.roster().is_member("home", b.hex()));
  EXPECT_TRUE(b.roster().is_member("home", a.hex()));
  EXPECT_FALSE(a.roster().is_member("other", b.hex()));
}

TEST(SeedProofExchange, WrongSeedOrNothingSharedEndsWithNothing) {
  Node a, b, c;
  a.hold("home", 1);
  b.hold("home", 9);  // same name, another seed
  const Exchanged wrong = exchange(a, b, false);
  EXPECT_EQ(wrong.dialer, std::nullopt);
  EXPECT_EQ(wrong.acceptor, std::nullopt);

  const Exchanged none = exchange(c, a, false);  // c holds no seed at all
  EXPECT_EQ(none.dialer, std::nullopt);
  EXPECT_EQ(none.acceptor, std::nullopt);
  EXPECT_EQ(none.frames, 2);  // the two hellos, nothing more
}

// A member still on the old seed of a rotated subnet: the rotated node
// hands it the new seed with the removals that came with the rotation (even
// of a node it heard from after the removal), and the next connection
// proves the new one.
TEST(SeedProofExchange, MemberOnThePreviousSeedIsHandedTheNewOne) {
  Node a, b, x;
  a.hold("home", 1);
  a.rotate("home", 7);  // epoch 2, previous = fill 1
  b.hold("home", 1);    // epoch 1
  a.list_member(b, "home");
  a.tombstone(x, "home");  // stamped 1
  ASSERT_TRUE(store::RosterStore::update_at(b.paths.roster, [&](store::RosterStore& r) {
    r.upsert_member("home", x.hex(), "x", "m", std::nullopt, "100", 3);
    return true;
  }));

  const Exchanged first = exchange(b, a, true);
  EXPECT_EQ(first.dialer, std::set<std::string>{"home"});  // b checked a's old-seed proof
  EXPECT_EQ(first.acceptor, std::set<std::string>{});      // present but empty
  const store::SubnetRecord adopted = b.record("home");
  EXPECT_EQ(adopted.epoch, 2U);
  EXPECT_EQ(adopted.seed_hex, a.record("home").seed_hex);
  EXPECT_EQ(adopted.prev_seed_hex, a.record("home").prev_seed_hex);
  EXPECT_TRUE(b.roster().is_tombstoned("home", x.hex()));
  // Rows of a subnet proved only on the previous seed are taken too.
  EXPECT_TRUE(a.roster().is_member("home", b.hex()));

  const Exchanged second = exchange(b, a, true);
  EXPECT_EQ(second.dialer, std::set<std::string>{"home"});
  EXPECT_EQ(second.acceptor, std::set<std::string>{"home"});
}

// Two members rotated from the same seed at once: whichever dials, both
// keep the lower of the two seeds, and prove it to each other next time. A
// member still on the old seed that meets either ends on it too.
TEST(SeedProofExchange, TwoRotationsAtOnceSettleOnOneSeed) {
  for (const bool lower_dials : {true, false}) {
    SCOPED_TRACE(lower_dials ? "the lower seed dials" : "the higher seed dials");
    Node a, b, c;
    for (Node* n : {&a, &b, &c}) n->hold("home", 1);
    a.rotate("home", 3);
    b.rotate("home", 7);
    a.list_member(b, "home");
    b.list_member(a, "home");
    const Exchanged first = lower_dials ? exchange(a, b, true) : exchange(b, a, true);
    EXPECT_EQ(first.dialer, std::set<std::string>{});  // each proved only the previous seed
    EXPECT_EQ(a.record("home").seed_hex, b.record("home").seed_hex);
    EXPECT_EQ(b.record("home").epoch, 2U);
    EXPECT_EQ(b.record("home").prev_seed_hex, a.record("home").prev_seed_hex);

    const Exchanged second = exchange(a, b, true);
    EXPECT_EQ(second.dialer, std::set<std::string>{"home"});
    EXPECT_EQ(second.acceptor, std::set<std::string>{"home"});
    b.list_member(c, "home");
    (void)exchange(c, b, true);
    EXPECT_EQ(c.record("home").seed_hex, a.record("home").seed_hex);
  }
}

// A seed is never handed to a node a tombstone names: not when the rotated
// node holds one, nor when the tombstone arrives in the same exchange.
TEST(SeedProofExchange, NoSeedIsHandedToARemovedNode) {
  Node a, b;
  a.hold("home", 1);
  a.rotate("home", 7);
  b.hold("home", 1);
  a.list_member(b, "home");
  b.tombstone(b, "home");  // b heard of its own removal; a has not yet
  const Exchanged run = exchange(b, a, true);
  EXPECT_TRUE(a.roster().is_tombstoned("home", b.hex()));
  EXPECT_EQ(b.record("home").epoch, 1U);
  EXPECT_NE(b.record("home").seed_hex, a.record("home").seed_hex);
}

// Each of the two guards against handing a seed to a removed node on its
// own: the exchange refuses a peer that sent its own removal, even one this
// node does not take (it holds a later admission of the peer), and the
// store's hand-over refuses a peer a tombstone here names, whoever asks.
TEST(SeedProofExchange, EachGuardAloneKeepsTheSeedFromARemovedNode) {
  {
    SCOPED_TRACE("the peer sent its own removal, which is not taken here");
    Node a, b;
    a.hold("home", 1);
    a.rotate("home", 7);
    b.hold("home", 1);
    ASSERT_TRUE(store::RosterStore::update_at(a.paths.roster, [&](store::RosterStore& r) {
      r.upsert_member("home", b.hex(), "b", "m", std::nullopt, "1", 0);
      return r.raise_admission("home", b.hex(), "100");
    }));
    b.tombstone(b, "home", "50");
    (void)exchange(b, a, true);
    ASSERT_FALSE(a.roster().is_tombstoned("home", b.hex()));  // older than the admission held here
    EXPECT_EQ(b.record("home").epoch, 1U);
    EXPECT_NE(b.record("home").seed_hex, a.record("home").seed_hex);
    EXPECT_TRUE(a.record("home").handed_to.empty());
  }
  {
    SCOPED_TRACE("a tombstone here names the peer");
    Node a, b;
    a.hold("home", 1);
    a.rotate("home", 7);
    a.list_member(b, "home");
    a.tombstone(b, "home");
    EXPECT_FALSE(a.hooks.hand_seed("home", 2, b.hex()));
    EXPECT_TRUE(a.record("home").handed_to.empty());
    Node c;
    a.list_member(c, "home");
    EXPECT_TRUE(a.hooks.hand_seed("home", 2, c.hex()));  // a member is handed it
  }
}

// Every node holds "home" on one seed and lists every other as a member.
void members_of_home(std::span<Node> nodes) {
  for (Node& n : nodes) {
    n.hold("home", 1);
    for (const Node& peer : nodes)
      if (&peer != &n) n.list_member(peer, "home");
  }
}

// Two members each remove another node and rotate at once; before either
// hears of the other's removal, it may hand its new seed to the node the
// other removed. Whatever the order of the meetings, the members end on
// one seed that neither removed node holds, and prove it to each other.
TEST(SeedProofExchange, ConcurrentForcedRemovalsEndOnASeedNoRemovedNodeHolds) {
  enum Who { A, B, C, D, M };  // a removes c, b removes d; m is a member on the old seed
  struct Case {
    const char* name;
    bool a_lower;  // a's new seed is the lower of the two
    std::vector<std::pair<Who, Who>> meetings;  // dialer, acceptor; before the members settle
  };
  const Case cases[] = {
      {"a hands d its seed, then meets b", true, {{A, D}, {A, B}}},
      {"d dials a, then b dials a", true, {{D, A}, {B, A}}},
      {"b hands c its seed, then meets a", false, {{B, C}, {B, A}}},
      {"both leak, the lower seed's member dials", true, {{A, D}, {C, B}, {A, B}}},
      {"both leak, the higher seed's member dials", false, {{D, A}, {B, C}, {A, B}}},
      {"a member passes a's seed on to d", true, {{M, A}, {M, D}, {B, M}, {A, M}}},
      {"a member settles between a and b first", true, {{A, D}, {M, A}, {B, M}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node nodes[5];
    members_of_home(nodes);
    nodes[A].tombstone(nodes[C], "home");
    nodes[A].rotate("home", c.a_lower ? 3 : 9);
    nodes[B].tombstone(nodes[D], "home");
    nodes[B].rotate("home", c.a_lower ? 9 : 3);
    for (const auto& [from, to] : c.meetings) (void)exchange(nodes[from], nodes[to], true);
    // A seed withdrawn in a meeting is handed in that meeting: the two
    // that met last already agree.
    const auto [last_from, last_to] = c.meetings.back();
    EXPECT_EQ(nodes[last_from].record("home").seed_hex, nodes[last_to].record("home").seed_hex);
    // The members meet until all agree (a few rounds at most).
    const std::pair<Who, Who> rounds[] = {{A, B}, {M, A}, {B, M}, {A, B}, {M, B}, {A, M}};
    for (const auto& [from, to] : rounds) (void)exchange(nodes[from], nodes[to], true);

    const store::SubnetRecord agreed = nodes[A].record("home");
    EXPECT_EQ(agreed.epoch, 2U);
    for (const Who member : {B, M}) {
      EXPECT_EQ(nodes[member].record("home").seed_hex, agreed.seed_hex) << "member " << member;
      EXPECT_EQ(nodes[member].record("home").prev_seed_hex, agreed.prev_seed_hex) << "member " << member;
    }
    for (const Who removed : {C, D}) EXPECT_NE(nodes[removed].record("home").seed_hex, agreed.seed_hex) << removed;
    const Exchanged proved = exchange(nodes[A], nodes[B], true);
    EXPECT_EQ(proved.dialer, std::set<std::string>{"home"});
    EXPECT_EQ(proved.acceptor, std::set<std::string>{"home"});
    for (const Who removed : {C, D}) {
      const Exchanged refused = exchange(nodes[removed], nodes[A], true);
      EXPECT_NE(refused.acceptor, std::set<std::string>{"home"}) << removed;
    }
  }
}

// Two members remove each other with forced rotations at once, and the
// other two members may each take the seed of a different one first.
// Whatever the order, those two end on one seed and one view of the
// removals, and no member they removed holds that seed; a revoker they keep
// shares it.
TEST(SeedProofExchange, AMutualForcedRemovalEndsOnOneViewAndASeedNoRemovedNodeHolds) {
  enum Who { A, B, C, D };  // a removes b, b removes a
  struct Case {
    const char* name;
    bool a_lower;
    std::vector<std::pair<Who, Who>> meetings;
  };
  const Case cases[] = {
      {"each of the others takes a different revoker's seed", true, {{A, C}, {B, D}, {C, D}}},
      {"the same, the higher seed's side dials", false, {{C, A}, {D, B}, {D, C}}},
      {"both take a's seed first", false, {{A, C}, {A, D}, {B, C}, {B, D}}},
      {"b's seed reaches c through d", true, {{B, D}, {D, C}, {A, C}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node nodes[4];
    members_of_home(nodes);
    nodes[A].tombstone(nodes[B], "home");
    nodes[A].rotate("home", c.a_lower ? 3 : 9);
    nodes[B].tombstone(nodes[A], "home");
    nodes[B].rotate("home", c.a_lower ? 9 : 3);
    for (const auto& [from, to] : c.meetings) (void)exchange(nodes[from], nodes[to], true);
    const std::pair<Who, Who> rounds[] = {{C, D}, {D, C}, {A, C}, {B, C}, {C, D}, {A, D}, {B, D}, {C, D}};
    for (const auto& [from, to] : rounds) (void)exchange(nodes[from], nodes[to], true);

    const std::string agreed = nodes[C].record("home").seed_hex;
    EXPECT_EQ(nodes[D].record("home").seed_hex, agreed);
    EXPECT_EQ(nodes[D].record("home").epoch, 2U);
    for (const Who revoker : {A, B}) {
      const bool out = nodes[C].roster().is_tombstoned("home", nodes[revoker].hex());
      EXPECT_EQ(nodes[D].roster().is_tombstoned("home", nodes[revoker].hex()), out) << revoker;
      EXPECT_EQ(nodes[revoker].record("home").seed_hex == agreed, !out) << revoker;
    }
  }
}

// A member took its seed from a node that a forced rotation removed less
// than a minute later, and hears of the removal from that node alone: it
// withdraws the seed while the revoker already holds it only as its
// previous one. Whichever of the two dials, they meet on the withdrawn seed
// and both end on the revoker's new one, without pairing again; the removed
// node proves nothing to either.
TEST(SeedProofExchange, AWithdrawalBehindARotationKeepsTheMembersTogether) {
  for (const bool revoker_dials : {true, false}) {
    SCOPED_TRACE(revoker_dials ? "the revoker dials" : "the withdrawing member dials");
    Node nodes[3];  // a revokes d; b took its seed from d
    members_of_home(nodes);
    Node &a = nodes[0], &b = nodes[1], &d = nodes[2];
    a.rotate("home", 5);
    (void)exchange(d, a, true);
    (void)exchange(b, d, true);  // at 1700, the hooks' clock
    const std::string handed = a.record("home").seed_hex;
    ASSERT_EQ(b.record("home").seed_hex, handed);
    ASSERT_EQ(b.record("home").taken_from, (store::SeedHolder{d.hex(), "1700"}));
    a.tombstone(d, "home", "1720");
    a.rotate("home", 7);
    d.tombstone(d, "home", "1720");  // told by a
    (void)exchange(d, b, true);
    ASSERT_TRUE(b.roster().is_tombstoned("home", d.hex()));
    ASSERT_NE(b.record("home").seed_hex, handed);
    ASSERT_EQ(b.record("home").epoch, 2U);

    const Exchanged met = revoker_dials ? exchange(a, b, true) : exchange(b, a, true);
    EXPECT_TRUE(met.dialer && met.acceptor);
    EXPECT_EQ(b.record("home").seed_hex, a.record("home").seed_hex);
    EXPECT_EQ(b.record("home").epoch, 3U);
    const Exchanged proved = exchange(b, a, true);
    EXPECT_EQ(proved.dialer, std::set<std::string>{"home"});
    EXPECT_EQ(proved.acceptor, std::set<std::string>{"home"});

    for (Node* member : {&a, &b}) {
      const Exchanged refused = exchange(d, *member, true);
      EXPECT_EQ(refused.acceptor, std::nullopt);
      EXPECT_NE(d.record("home").seed_hex, member->record("home").seed_hex);
    }
  }
}

// A node removed well after it was handed the seed held it as a member: a
// plain removal changes no seed, and the next rotation locks it out.
TEST(SeedProofExchange, ALaterRemovalOfANodeHandedTheSeedLeavesTheSeed) {
  Node a, b, x;
  for (Node* n : {&a, &b, &x}) n->hold("home", 1);
  a.list_member(b, "home");
  a.list_member(x, "home");
  b.list_member(a, "home");
  a.rotate("home", 7);
  (void)exchange(x, a, true);  // handed at 1700, the hooks' clock
  (void)exchange(b, a, true);
  ASSERT_EQ(x.record("home").seed_hex, a.record("home").seed_hex);
  const std::string seed = a.record("home").seed_hex;
  b.tombstone(x, "home", "5000");
  (void)exchange(b, a, true);
  ASSERT_TRUE(a.roster().is_tombstoned("home", x.hex()));
  EXPECT_EQ(a.record("home").seed_hex, seed);
  EXPECT_EQ(b.record("home").seed_hex, seed);
}

// Admission stamps travel between members: a member vouching for a node
// admitted after its removal lifts the removal; the same stamp on the
// node's own row does not.
TEST(SeedProofExchange, AnAdmissionLiftsARemovalOnlyWhenAMemberVouchesForIt) {
  for (const bool from_member : {true, false}) {
    SCOPED_TRACE(from_member ? "a member vouches" : "the node itself");
    Node a, b, x;
    a.hold("home", 1);
    b.hold("home", 1);
    a.list_member(b, "home");
    a.tombstone(from_member ? x : b, "home");  // stamped 1
    const Node& named = from_member ? x : b;
    if (from_member) {
      ASSERT_TRUE(store::RosterStore::update_at(b.paths.roster, [&](store::RosterStore& r) {
        r.upsert_member("home", x.hex(), "x", "m", std::nullopt, "100", 3);
        return r.raise_admission("home", x.hex(), "100");
      }));
    }
    if (!from_member) {
      ASSERT_TRUE(store::RosterStore::update_at(b.paths.roster, [&](store::RosterStore& r) {
        r.upsert_member("home", b.hex(), "b", "m", std::nullopt, "100", 3);
        return r.raise_admission("home", b.hex(), "100");
      }));
    }
    (void)exchange(a, b, true);
    EXPECT_EQ(a.roster().is_tombstoned("home", named.hex()), !from_member);
  }
}

TEST(SeedProofExchange, StrangerOrTombstonedPeerGetsNothing) {
  struct Case {
    const char* name;
    bool tombstoned;  // else a stranger on the previous seed
  };
  for (const Case c : {Case{"stranger", false}, Case{"tombstoned", true}}) {
    SCOPED_TRACE(c.name);
    Node a, b;
    a.hold("home", 1);
    if (c.tombstoned) {
      b.hold("home", 1);
      a.list_member(b, "home");
      a.tombstone(b, "home");
    } else {
      a.rotate("home", 7);
      b.hold("home", 1);
    }
    const Exchanged run = exchange(b, a, true);
    EXPECT_EQ(run.acceptor, std::nullopt);
    EXPECT_EQ(b.record("home").epoch, 1U);  // no seed handed over
    EXPECT_FALSE(a.roster().is_member("home", b.hex()));
    // A removed node is sent its own removal and nothing else: it learns
    // why it was refused.
    EXPECT_EQ(b.roster().is_tombstoned("home", b.hex()), c.tombstoned);
    EXPECT_EQ(b.roster().find_member("home", a.hex()), nullptr);
  }
}

// A member withdrew the seed it had handed to a node removed by then, and
// keeps it to prove to members that still hold it. A node holding that seed
// is met on it only when it is listed as a member: a stranger that got hold
// of it is sent no rows and handed no seed, whichever side dials.
TEST(SeedProofExchange, AWithdrawnSeedProvesNothingFromANodeThatIsNoMember) {
  for (const bool listed : {true, false}) {
    for (const bool holder_dials : {true, false}) {
      SCOPED_TRACE(std::string(listed ? "a listed member" : "a stranger") +
                   (holder_dials ? ", the holder dials" : ", the member dials"));
      Node a, holder, c, d;
      a.hold("home", 1);
      a.list_member(c, "home");
      a.list_member(d, "home");
      if (listed) a.list_member(holder, "home");
      const std::string withdrawn = a.record("home").seed_hex;
      ASSERT_TRUE(store::SubnetStore::update_at(a.paths.subnets, [&](store::SubnetStore& s) {
        const auto seed = Node::filled(1);
        return s.note_handover("home", seed, 1, d.hex(), "1700").value_or(false) &&
               s.withdraw_handed_seed("home", [](const store::SeedHolder&) { return true; }).value_or(false);
      }));
      ASSERT_EQ(a.record("home").withdrawn_seed_hex, withdrawn);
      holder.hold("home", 1);

      const Exchanged run = holder_dials ? exchange(holder, a, true) : exchange(a, holder, true);
      const Outcome& at_member = holder_dials ? run.acceptor : run.dialer;
      if (listed) {
        // The control: the setup meets the withdrawn seed, and hands the
        // member the one that replaced it.
        EXPECT_EQ(at_member, std::set<std::string>{});
        EXPECT_EQ(holder.record("home").seed_hex, a.record("home").seed_hex);
        continue;
      }
      EXPECT_EQ(at_member, std::nullopt);
      EXPECT_EQ(holder.record("home").seed_hex, withdrawn);
      EXPECT_EQ(holder.roster().find_member("home", c.hex()), nullptr);
      EXPECT_EQ(holder.roster().find_member("home", a.hex()), nullptr);
      EXPECT_TRUE(a.record("home").handed_to.empty());
      EXPECT_FALSE(a.roster().is_member("home", holder.hex()));
    }
  }
}

// Two rotations left the removed node without a seed in common with the
// member that refuses it: it still keeps the removal that member sends, as
// it lists that member; a node it does not list cannot tell it so. Either
// way no connection is counted as proved.
TEST(SeedProofExchange, ARemovedNodeKeepsItsRemovalFromAMemberPastTheRotations) {
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "from a member it lists" : "from a node it does not list");
    Node a, b;
    a.hold("home", 1);
    a.rotate("home", 7);
    a.rotate("home", 9);
    b.hold("home", 1);
    a.list_member(b, "home");
    a.tombstone(b, "home");
    if (listed) b.list_member(a, "home");
    for (const bool b_dials : {true, false}) {
      const Exchanged run = b_dials ? exchange(b, a, true) : exchange(a, b, true);
      EXPECT_EQ(b_dials ? run.dialer : run.acceptor, std::nullopt);
      EXPECT_EQ(b.roster().is_tombstoned("home", b.hex()), listed);
    }
    EXPECT_EQ(b.record("home").epoch, 1U);
  }
}

// A's side of one exchange, run as the acceptor of the next connection.
std::future<Outcome> accept_exchange(Node& a) {
  return std::async(std::launch::async, [&a]() -> Outcome {
    auto conn = a.ep->accept(soon());
    if (!conn) return std::nullopt;
    const auto seeds = a.seeds();
    auto out = seed_proof_exchange(SeedProofRole::Acceptor, a.id(), *conn, seeds, &a.hooks, json::Value(), soon());
    (void)conn->wait_closed(soon());
    return out;
  });
}

// C, driving the dialer's side by hand, proves "home" to A.
void prove_home_as_dialer(Node& c, Node& a, ProofStream& s, const Nonce& mine, const Nonce& theirs) {
  std::map<std::string, SubnetSeed> index;
  for (auto& seed : c.seeds()) index.emplace(seed.name, std::move(seed));
  auto sets = derive_subnet_key_sets({"home"}, index, c.id(), a.id(), mine, theirs);
  ASSERT_TRUE(sets);
  ASSERT_TRUE(write_proof_frame(*s.send, encode_seed_proof_msg(SeedProofProofs{
                                             seed_proofs_for_role(sets->front(), SeedProofRole::Dialer)})));
}

// C says hello naming `names`, reads A's hello into `answer`, and proves
// "home" to A.
void greet_and_prove_home(Node& c, Node& a, ProofStream& s, const std::vector<std::string>& names,
                          SeedProofHello& answer) {
  const Nonce mine = fresh_nonce();
  ASSERT_TRUE(write_proof_frame(*s.send, encode_seed_proof_msg(SeedProofHello{mine, names})));
  auto hello_body = read_proof_frame(*s.recv);
  ASSERT_TRUE(hello_body);
  answer = std::get<SeedProofHello>(*decode_seed_proof_msg(*hello_body));
  ASSERT_NO_FATAL_FAILURE(prove_home_as_dialer(c, a, s, mine, answer.nonce));
}

// A seed handed by a peer whose roster frame did not decode is not taken:
// a seed is never learnt without the removals that came with it.
TEST(SeedProofExchange, ASeedIsNotTakenWithoutTheSendersRows) {
  Node a, c;
  a.hold("home", 1);
  c.hold("home", 1);
  a.list_member(c, "home");
  const std::string held = a.record("home").seed_hex;

  auto accepted = accept_exchange(a);
  auto conn = c.ep->connect(a.ep->bound_addrs()[0], a.id(), std::string(net::ALPN_NET), soon());
  ASSERT_TRUE(conn);
  auto opened = (*conn)->open_stream(soon());
  ASSERT_TRUE(opened);
  ProofStream s = quic_proof_stream(*opened, soon());
  SeedProofHello hello;
  ASSERT_NO_FATAL_FAILURE(greet_and_prove_home(c, a, s, {"home"}, hello));
  ASSERT_TRUE(read_proof_frame(*s.recv));
  // A roster frame that does not decode (a count of one and no row), then a
  // new seed for the subnet it proved.
  const Bytes broken{0, 0, 0, 1};
  ASSERT_TRUE(write_proof_frame(*s.send, broken));
  ASSERT_TRUE(read_proof_frame(*s.recv));
  std::vector<SeedHandover> handover;
  handover.push_back({"home", SecretBuffer(Node::filled(0x05)), 2});
  ASSERT_TRUE(write_proof_frame(*s.send, encode_seed_handovers(handover)));
  ASSERT_TRUE(read_proof_frame(*s.recv));
  (void)s.send->finish();
  (*conn)->close(0, "");

  EXPECT_EQ(accepted.get(), std::set<std::string>{"home"});
  EXPECT_EQ(a.record("home").epoch, 1U);
  EXPECT_EQ(a.record("home").seed_hex, held);
}

// A peer that proves "home" and then sends rows and a seed for "work",
// which it never proved: neither is taken.
TEST(SeedProofExchange, RowsAndSeedsOfUnprovedSubnetsAreRefused) {
  Node a, c;
  a.hold("home", 1);
  a.hold("work", 2);
  c.hold("home", 1);
  const std::string work_seed = a.record("work").seed_hex;

  auto accepted = accept_exchange(a);
  auto conn = c.ep->connect(a.ep->bound_addrs()[0], a.id(), std::string(net::ALPN_NET), soon());
  ASSERT_TRUE(conn);
  auto opened = (*conn)->open_stream(soon());
  ASSERT_TRUE(opened);
  ProofStream s = quic_proof_stream(*opened, soon());

  SeedProofHello hello;
  ASSERT_NO_FATAL_FAILURE(greet_and_prove_home(c, a, s, {"home", "work"}, hello));
  ASSERT_EQ(hello.names, (std::vector<std::string>{"home", "work"}));
  // No proof for "work": an empty list proves nothing.
  ASSERT_TRUE(write_proof_frame(*s.send, encode_seed_proof_msg(SeedProofProofs{})));
  ASSERT_TRUE(read_proof_frame(*s.recv));
  ASSERT_TRUE(read_proof_frame(*s.recv));

  const store::RosterEntry planted{"ab" + std::string(62, '0'), "work", "x", "m", std::nullopt, "1", 5};
  store::RosterEntry mine_row = planted;
  mine_row.pubkey_hex = c.hex();
  mine_row.subnet = "home";
  ASSERT_TRUE(write_proof_frame(*s.send, encode_roster_entries({planted, mine_row}, {{a.hex(), "work", "1"}})));
  ASSERT_TRUE(read_proof_frame(*s.recv));
  std::vector<SeedHandover> handover;
  const auto evil = Node::filled(0xEE);
  handover.push_back({"work", SecretBuffer(evil), 9});
  ASSERT_TRUE(write_proof_frame(*s.send, encode_seed_handovers(handover)));
  ASSERT_TRUE(read_proof_frame(*s.recv));
  (void)s.send->finish();
  (*conn)->close(0, "");

  EXPECT_EQ(accepted.get(), std::set<std::string>{"home"});
  EXPECT_EQ(a.record("work").seed_hex, work_seed);
  EXPECT_EQ(a.record("work").epoch, 1U);
  const store::RosterStore roster = a.roster();
  EXPECT_TRUE(roster.is_member("home", c.hex()));
  EXPECT_EQ(roster.find_member("work", planted.pubkey_hex), nullptr);
  EXPECT_FALSE(roster.is_tombstoned("work", a.hex()));
}

// The acceptor takes a dialer in as soon as its proofs check out, before
// answering with its own: once the dialer holds the acceptor's proofs (and
// so counts the connection as made) the unproven deadline no longer
// applies, however long the rows and seeds after them take on a busy node.
// A dialer whose proof fails stays unproven and is closed at the deadline.
TEST(SeedProofExchange, AProvedDialerIsTakenInBeforeTheAcceptorsProofsGoOut) {
  for (const bool proves : {true, false}) {
    SCOPED_TRACE(proves ? "the dialer proves its seed" : "the dialer proves a wrong seed");
    auto config = net::quic_transport_config();
    config.unproven_deadline = 300ms;
    Node a(config), c;
    a.hold("home", 1);
    c.hold("home", proves ? 1 : 9);
    a.list_member(c, "home");

    std::promise<std::shared_ptr<net::Connection>> taken;
    auto accepted = std::async(std::launch::async, [&]() -> Outcome {
      auto conn = a.ep->accept(soon());
      taken.set_value(conn);
      if (!conn) return std::nullopt;
      const auto seeds = a.seeds();
      auto out = seed_proof_exchange(SeedProofRole::Acceptor, a.id(), *conn, seeds, &a.hooks, json::Value(), soon());
      (void)conn->wait_closed(soon());
      return out;
    });
    auto conn = c.ep->connect(a.ep->bound_addrs()[0], a.id(), std::string(net::ALPN_NET), soon());
    ASSERT_TRUE(conn);
    const std::shared_ptr<net::Connection> in = taken.get_future().get();
    ASSERT_TRUE(in);
    auto opened = (*conn)->open_stream(soon());
    ASSERT_TRUE(opened);
    ProofStream s = quic_proof_stream(*opened, soon());
    SeedProofHello hello;
    ASSERT_NO_FATAL_FAILURE(greet_and_prove_home(c, a, s, {"home"}, hello));
    ASSERT_TRUE(read_proof_frame(*s.recv)) << "the acceptor's proofs";
    EXPECT_EQ(a.ep->unproven_count(), proves ? 0U : 1U);

    // The dialer sends no rows yet: past the deadline a proved member's
    // connection is still open, a stranger's is closed.
    if (proves) {
      std::this_thread::sleep_for(config.unproven_deadline * 2);
      EXPECT_FALSE(in->is_closed());
    } else {
      EXPECT_TRUE(kyt::testing::eventually([&] { return in->is_closed(); }, 5s));
    }
    (*conn)->close(0, "");
    EXPECT_EQ(accepted.get(), proves ? Outcome(std::set<std::string>{"home"}) : std::nullopt);
  }
}

// An accepting node whose peer opens no stream gives up at its deadline.
TEST(SeedProofExchange, SilentPeerEndsAtTheDeadline) {
  Node a, b;
  a.hold("home", 1);
  auto conn = b.ep->connect(a.ep->bound_addrs()[0], a.id(), std::string(net::ALPN_NET), soon());
  ASSERT_TRUE(conn);
  auto in = a.ep->accept(soon());
  ASSERT_TRUE(in);
  const auto seeds = a.seeds();
  EXPECT_EQ(seed_proof_exchange(SeedProofRole::Acceptor, a.id(), *in, seeds, nullptr, json::Value(),
                                net::Clock::now() + 200ms),
            std::nullopt);
}

TEST(SeedProofExchange, InvalidPeerKeyOpensNoStream) {
  std::vector<SubnetSeed> seeds;
  proto::KeyBytes bad{};
  bad[0] = 2;  // y = 2 is not on the curve
  bool opened = false;
  SeedProofParams p{SeedProofRole::Dialer, proto::generate_signing_key().verifying_key().bytes(), bad, &seeds,
                    nullptr, json::Value()};
  EXPECT_EQ(seed_proof_exchange(p, [&]() -> std::optional<ProofStream> {
              opened = true;
              return std::nullopt;
            }),
            std::nullopt);
  EXPECT_FALSE(opened);
}

TEST(ProofFrames, LengthLimitsAndWrongKinds) {
  struct Case {
    std::uint32_t length;
    bool read;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{65536, true}, Case{65537, false}}) {
    SCOPED_TRACE(c.length);
    MemoryPipe pipe;
    const std::array<std::uint8_t, 4> head{static_cast<std::uint8_t>(c.length >> 24),
                                           static_cast<std::uint8_t>(c.length >> 16),
                                           static_cast<std::uint8_t>(c.length >> 8), static_cast<std::uint8_t>(c.length)};
    ASSERT_TRUE(pipe.write_all(head));
    ASSERT_TRUE(pipe.write_all(std::vector<std::uint8_t>(std::min<std::uint32_t>(c.length, 65536), 7)));
    ASSERT_TRUE(pipe.finish());
    auto body = read_proof_frame(pipe);
    EXPECT_EQ(body.has_value(), c.read);
    if (body) {
      EXPECT_EQ(body->size(), c.length);
    }
  }

  // An acceptor that gets proofs where the hello belongs answers nothing.
  MemoryPipe to_acceptor, from_acceptor;
  ASSERT_TRUE(write_proof_frame(to_acceptor, encode_seed_proof_msg(SeedProofProofs{})));
  std::vector<SubnetSeed> seeds;
  SeedProofParams p{SeedProofRole::Acceptor, proto::generate_signing_key().verifying_key().bytes(),
                    proto::generate_signing_key().verifying_key().bytes(), &seeds, nullptr, json::Value()};
  auto sink = std::shared_ptr<ByteSink>(&from_acceptor, [](ByteSink*) {});
  auto source = std::shared_ptr<ByteSource>(&to_acceptor, [](ByteSource*) {});
  EXPECT_EQ(seed_proof_exchange(p, [&] { return std::optional<ProofStream>(ProofStream{sink, source}); }),
            std::nullopt);
  ASSERT_TRUE(from_acceptor.finish());
  EXPECT_FALSE(read_proof_frame(from_acceptor));  // nothing was written
}

TEST(ServesSubnet, HeldAndNotDetached) {
  kyt::testing::TempDir dir("serves-");
  const auto subnets = dir.path() / "subnet.json";
  const auto attachment = dir.path() / "attachment.json";
  store::SubnetStore s;
  ASSERT_TRUE(s.create("home"));
  ASSERT_TRUE(s.create("away"));
  ASSERT_TRUE(s.save_to(subnets));
  ASSERT_TRUE(store::AttachmentStore::from_names(std::vector<std::string>{"away", "ghost"}).save_to(attachment));
  EXPECT_TRUE(serves_subnet_at("home", subnets, attachment));
  EXPECT_FALSE(serves_subnet_at("away", subnets, attachment));
  EXPECT_FALSE(serves_subnet_at("ghost", subnets, attachment));
  EXPECT_FALSE(serves_subnet_at("Home", subnets, attachment));
}

// The rendezvous answers for the subnets held, less the detached ones and
// those whose members removed this node.
TEST(ServedSubnetNames, LeaveOutDetachedAndRemovedOnes) {
  kyt::testing::TempDir dir("served-");
  const auto subnets = dir.path() / "subnet.json";
  const auto attachment = dir.path() / "attachment.json";
  const auto roster = dir.path() / "roster.json";
  store::SubnetStore s;
  for (const char* name : {"home", "away", "gone", "other"}) ASSERT_TRUE(s.create(name));
  ASSERT_TRUE(s.save_to(subnets));
  ASSERT_TRUE(store::AttachmentStore::from_names(std::vector<std::string>{"away"}).save_to(attachment));
  const std::string own(64, 'a'), peer(64, 'b');
  ASSERT_TRUE(store::RosterStore::update_at(roster, [&](store::RosterStore& r) {
    r.add_tombstone("gone", own, "1");
    r.add_tombstone("other", peer, "1");  // another node's removal changes nothing here
    return true;
  }));
  EXPECT_EQ(served_subnet_names(subnets, attachment, roster, own), (std::vector<std::string>{"home", "other"}));
  EXPECT_EQ(served_subnet_names(subnets, attachment), (std::vector<std::string>{"home", "gone", "other"}));
}

}  // namespace
}  // namespace kyt::pairing
