// The membership hooks over real store files in a temporary folder.
#include "kyt-pairing/membership_hooks.h"

#include <gtest/gtest.h>

#include <thread>

#include "kyt-identity/peer_addr_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-json/json_reader.h"
#include "kyt-platform/file_stamp.h"
#include "test-support/temp_dir.h"

namespace kyt::pairing {
namespace {

using store::RosterEntry;
using store::RosterStore;
using store::Tombstone;

const std::string kOwnId(64, 'a');

// What a peer that proved `subnets` on the current seed may change.
RosterScope proved_now(const std::set<std::string>& subnets, std::string peer = "peer") {
  return RosterScope{subnets, subnets, {}, std::move(peer)};
}

class Hooks : public ::testing::Test {
 protected:
  kyt::testing::TempDir dir;
  MembershipPaths paths{dir.path() / "roster.json", dir.path() / "subnet.json", dir.path() / "peer-addrs.json",
                        dir.path() / "epoch"};
  MembershipHooks hooks = build_membership_hooks(kOwnId, paths, [] { return std::uint64_t{1700}; });

  static RosterEntry member(std::string id, std::string subnet, std::optional<std::string> addr = std::nullopt,
                            std::uint64_t lease = 1) {
    RosterEntry e{std::move(id), std::move(subnet), "box", "m", std::nullopt, "1", lease};
    if (addr) e.address = json::Value(*addr);
    return e;
  }
  RosterStore roster() const { return RosterStore::load_from(paths.roster); }
};

TEST_F(Hooks, RowsAndSeedsOfUnprovedSubnetsAreIgnored) {
  const std::set<std::string> proved{"home"};
  hooks.roster_apply({{member("b", "home", "addr-b"), member("c", "work", "addr-c")},
                      {Tombstone{"d", "work", "5"}, Tombstone{"e", "home", "6"}}},
                     proved_now(proved));
  RosterStore r = roster();
  ASSERT_EQ(r.members.size(), 1U);
  EXPECT_EQ(r.members[0].pubkey_hex, "b");
  ASSERT_EQ(r.tombstones.size(), 1U);
  EXPECT_EQ(r.tombstones[0].subnet, "home");
  EXPECT_EQ(store::PeerAddrStore::load_from(paths.peer_addrs).addrs.count("c"), 0U);

  store::SubnetStore subnets;
  ASSERT_TRUE(subnets.create("home"));
  ASSERT_TRUE(subnets.create("work"));
  ASSERT_TRUE(subnets.save_to(paths.subnets));
  const std::array<std::uint8_t, 20> seed{1, 2, 3};
  EXPECT_FALSE(hooks.adopt_seed("work", seed, 5, proved, "peer"));
  EXPECT_FALSE(hooks.adopt_seed("home", std::span(seed).first(19), 5, proved, "peer"));
  EXPECT_FALSE(hooks.adopt_seed("home", seed, 0, proved, "peer"));  // older
  std::array<std::uint8_t, 20> high{};
  high.fill(0xff);
  EXPECT_FALSE(hooks.adopt_seed("home", high, 1, proved, "peer"));  // same epoch, not lower
  const std::string old_seed = store::SubnetStore::load_from(paths.subnets).find("home")->seed_hex;
  EXPECT_TRUE(hooks.adopt_seed("home", seed, 2, proved, "peer"));
  auto after = store::SubnetStore::load_from(paths.subnets);
  EXPECT_EQ(after.find("home")->epoch, 2U);
  EXPECT_EQ(after.find("home")->prev_seed_hex, old_seed);
  EXPECT_EQ(after.find("work")->epoch, 1U);
}

TEST_F(Hooks, AddressesOfNewPeersOnlyAndNeverOurOwn) {
  ASSERT_TRUE(store::PeerAddrStore::record(paths.peer_addrs, "b", json::Value(std::string("known-b"))));
  hooks.roster_apply({{member("b", "home", "new-b"), member(kOwnId, "home", "mine"), member("c", "home", "addr-c")}, {}},
                     proved_now({"home"}));
  auto addrs = store::PeerAddrStore::load_from(paths.peer_addrs).addrs;
  EXPECT_EQ(addrs.at("b"), json::Value(std::string("known-b")));
  EXPECT_EQ(addrs.at("c"), json::Value(std::string("addr-c")));
  EXPECT_EQ(addrs.count(kOwnId), 0U);
}

TEST_F(Hooks, VerdictAndOffer) {
  hooks.roster_apply({{member("b", "home"), member("t", "home")}, {Tombstone{"t", "home", "9"}}}, proved_now({"home"}));
  EXPECT_EQ(hooks.roster_verdict("b", "home"), MemberStanding::Member);
  EXPECT_EQ(hooks.roster_verdict("t", "home"), MemberStanding::Tombstoned);
  EXPECT_EQ(hooks.roster_verdict("b", "work"), MemberStanding::Stranger);

  const RosterStore before = roster();
  RosterRows none = hooks.roster_offer({}, std::nullopt);
  EXPECT_TRUE(none.members.empty() && none.tombstones.empty());
  EXPECT_EQ(roster(), before);

  const json::Value mine = *json::parse(R"({"id":"me","addrs":[]})");
  RosterRows offered = hooks.roster_offer({"home"}, mine);
  ASSERT_EQ(offered.members.size(), 3U);  // b, t and this node, refreshed
  EXPECT_EQ(offered.tombstones.size(), 1U);
  const RosterStore now = roster();
  const RosterEntry* self = now.find_member("home", kOwnId);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->last_seen, "1700");
  EXPECT_EQ(self->address, mine);
}

// A removal taken from a peer notes the epoch of the seed this node holds:
// pairing refuses the removed key until that seed has rotated.
TEST_F(Hooks, ARemovalTakenNotesTheSeedItWasHeldOn) {
  store::SubnetStore held;
  ASSERT_TRUE(held.create("home"));
  held.subnets.front().epoch = 4;
  ASSERT_TRUE(held.save_to(paths.subnets));
  hooks.roster_apply({{member("t", "home")}, {Tombstone{"t", "home", "9"}}}, proved_now({"home"}));
  EXPECT_TRUE(roster().removed_on_seed("home", "t", 4));
  EXPECT_FALSE(roster().removed_on_seed("home", "t", 5));
}

// A removal and an admission of one node are ordered by their stamps: an
// admission stamped by the member that admitted it, later than the removal,
// wins; a tie goes to the removal. What the node says about itself (its
// row's last-seen stamp and lease epoch, an admission stamp on its own row)
// never counts, sent by it or relayed; a peer behind the current seed
// cannot lift a removal, and one ahead of a rotation brings its removals
// whatever this node holds.
TEST_F(Hooks, RemovalAndAdmissionAreOrderedByTheirStamps) {
  // A row of node b: last seen and lease epoch as b itself would set them,
  // and the admission stamp a member put on it.
  auto row = [](std::string seen, std::optional<std::string> admitted = std::nullopt, std::uint64_t lease = 1) {
    RosterEntry e{"b", "home", "box", "m", std::nullopt, std::move(seen), lease};
    e.admitted = std::move(admitted);
    return e;
  };
  const RosterScope now = proved_now({"home"}, "c");
  RosterScope behind = now;
  behind.current.clear();
  RosterScope ahead = now;
  ahead.ahead = {"home"};
  const RosterScope from_b = proved_now({"home"}, "b");
  const RosterRows removal{{}, {{"b", "home", "100"}}};
  struct Case {
    const char* what;
    std::optional<RosterEntry> held_row;
    std::optional<std::string> held_tomb;
    RosterRows sent;
    RosterScope scope;
    bool tombstoned;
  };
  const std::vector<Case> cases{
      // A removal arriving where a row is held.
      {"removal older than the admission held", row("50", "200"), {}, removal, now, false},
      {"removal older than the admission held, from a peer ahead of a rotation", row("50", "200"), {}, removal,
       ahead, true},
      {"removal after the admission held", row("50", "90"), {}, removal, now, true},
      {"removal and admission in the same second", row("50", "100"), {}, removal, now, true},
      {"removal where the row holds no admission stamp", row("50"), {}, removal, now, true},
      {"removal where the node's own last-seen is later", row("99999"), {}, removal, now, true},
      {"removal where the node's own lease epoch is high", row("99999", {}, 999), {}, removal, now, true},
      {"removal in ms, older than the admission", row("1", "1700000200"), {}, {{}, {{"b", "home", "1700000150000"}}},
       now, false},
      {"removal in ms, later than the admission", row("1", "1700000200"), {}, {{}, {{"b", "home", "1700000250000"}}},
       now, true},
      {"a peer's own row does not outweigh the removal it sends", row("50"), {},
       {{row("200", "200")}, {{"b", "home", "100"}}}, now, true},
      // A row arriving where a removal is held.
      {"admission after the removal, relayed by a member", row("50"), "100", {{row("50", "200")}, {}}, now, false},
      {"admission in the same second as the removal", row("50"), "100", {{row("50", "100")}, {}}, now, true},
      {"admission before the removal", row("50"), "100", {{row("90", "90")}, {}}, now, true},
      {"a relayed row with a later last-seen and no admission", row("50"), "100", {{row("99999", {}, 999)}, {}}, now,
       true},
      {"an admission stamp from the removed node itself", row("50"), "100", {{row("200", "200")}, {}}, from_b, true},
      {"an admission stamp from a peer behind the current seed", row("50"), "100", {{row("200", "200")}, {}}, behind,
       true},
      {"an admission stamp from a peer that holds the removal too", row("50"), "100",
       {{row("200", "200")}, {{"b", "home", "100"}}}, now, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(RosterStore::update_at(paths.roster, [&](RosterStore& r) {
      r = {};
      if (c.held_row) r.members.push_back(*c.held_row);
      if (c.held_tomb) r.add_tombstone("home", "b", *c.held_tomb);
      return true;
    }));
    hooks.roster_apply(c.sent, c.scope);
    EXPECT_EQ(roster().is_tombstoned("home", "b"), c.tombstoned) << c.what;
  }
}

// The removed node cannot plant an admission stamp by way of a member: a
// member keeps the stamp it took from others when the node refreshes its
// own row there, and passes only that on. The node's row, relayed with a
// later last-seen and lease epoch, then leaves the removal in place.
TEST_F(Hooks, AnAdmissionStampTheNodeSetsOnItsOwnRowIsNotPassedOn) {
  RosterEntry own = member("b", "home", std::nullopt, 7);
  own.last_seen = "99999";
  own.admitted = "99999";
  hooks.roster_apply({{own}, {}}, proved_now({"home"}, "b"));
  const RosterStore relayed = roster();
  ASSERT_NE(relayed.find_member("home", "b"), nullptr);
  EXPECT_EQ(relayed.find_member("home", "b")->lease_epoch, 7U);
  EXPECT_EQ(relayed.find_member("home", "b")->admitted, std::nullopt);

  // An admission a member vouched for is kept through the node's own
  // later rows, and passed on.
  RosterEntry vouched = member("b", "home", std::nullopt, 1);
  vouched.admitted = "500";
  hooks.roster_apply({{vouched}, {}}, proved_now({"home"}, "c"));
  own.lease_epoch = 8;
  own.admitted = "99999";
  hooks.roster_apply({{own}, {}}, proved_now({"home"}, "b"));
  EXPECT_EQ(roster().find_member("home", "b")->admitted, "500");
  const RosterRows offered = hooks.roster_offer({"home"}, std::nullopt);
  const auto sent = std::ranges::find_if(offered.members, [](const RosterEntry& e) { return e.pubkey_hex == "b"; });
  ASSERT_NE(sent, offered.members.end());
  EXPECT_EQ(sent->admitted, "500");
  EXPECT_EQ(sent->lease_epoch, 8U);
}

// The hooks keep their reading of the roster: a change another process saves
// is seen at the next call, and a call that changes nothing leaves the files
// untouched.
TEST_F(Hooks, KeptReadingFollowsTheFilesAndSavesOnlyChanges) {
  EXPECT_EQ(hooks.roster_verdict("b", "home"), MemberStanding::Stranger);
  ASSERT_TRUE(RosterStore::update_at(paths.roster, [](RosterStore& r) {
    r.members.push_back(member("b", "home"));
    return true;
  }));
  EXPECT_EQ(hooks.roster_verdict("b", "home"), MemberStanding::Member);
  ASSERT_TRUE(RosterStore::update_at(paths.roster, [](RosterStore& r) {
    r.add_tombstone("home", "b", "3");
    return true;
  }));
  EXPECT_EQ(hooks.roster_verdicts("b", {"home", "work"}),
            (std::vector<MemberStanding>{MemberStanding::Tombstoned, MemberStanding::Stranger}));

  const json::Value mine(std::string("addr-me"));
  (void)hooks.roster_offer({"home"}, mine);
  const platform::FileStamp offered = platform::file_stamp(paths.roster);
  const RosterRows again = hooks.roster_offer({"home"}, mine);
  EXPECT_EQ(platform::file_stamp(paths.roster), offered);  // our row was already current
  EXPECT_EQ(again.members.size(), 2U);
  (void)hooks.roster_offer({"home"}, json::Value(std::string("addr-moved")));
  EXPECT_EQ(roster().find_member("home", kOwnId)->address, json::Value(std::string("addr-moved")));

  const RosterRows rows{{member("c", "home", "addr-c")}, {Tombstone{"b", "home", "3"}}};
  hooks.roster_apply(rows, proved_now({"home"}));
  const platform::FileStamp roster_after = platform::file_stamp(paths.roster);
  const platform::FileStamp addrs_after = platform::file_stamp(paths.peer_addrs);
  hooks.roster_apply(rows, proved_now({"home"}));
  EXPECT_EQ(platform::file_stamp(paths.roster), roster_after);
  EXPECT_EQ(platform::file_stamp(paths.peer_addrs), addrs_after);
  EXPECT_EQ(store::PeerAddrStore::load_from(paths.peer_addrs).addrs.at("c"), json::Value(std::string("addr-c")));
}

TEST_F(Hooks, ConcurrentAppliesLoseNoRow) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      hooks.roster_apply({{member("peer" + std::to_string(i), "home", "addr" + std::to_string(i))}, {}},
                         proved_now({"home"}));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(roster().members.size(), 8U);
  EXPECT_EQ(store::PeerAddrStore::load_from(paths.peer_addrs).addrs.size(), 8U);
}

}  // namespace
}  // namespace kyt::pairing
