// The member rows a ceremony writes, over real store files.
#include "kyt-pairing/member_rows.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kyt-identity/peer_addr_store.h"
#include "test-support/temp_dir.h"

namespace kyt::pairing {
namespace {

// 64 hex digits, the length of a 32-byte key; the two differ so that own and peer rows cannot
// match each other.
const std::string kSelf(64, 'a');
const std::string kPeer(64, 'b');

// The 40 hex digits stand for 20 bytes, the seed length the membership hooks accept.
std::vector<store::SubnetRecord> records(std::initializer_list<const char*> names) {
  std::vector<store::SubnetRecord> out;
  for (const char* n : names) out.push_back(store::SubnetRecord{n, std::string(40, '1'), 1});
  return out;
}

TEST(MemberRows, OwnRowsAreReplacedInEveryListedSubnet) {
  store::RosterStore roster;
  // The old row has an address and lease epoch 99, far above the 4 written next, so the test also
  // shows that a lower epoch still replaces it and that the address is dropped.
  roster.upsert_member("b", kSelf, "old", "old-m", json::Value(std::string("addr")), "1", 99);
  upsert_self_member(roster, records({"a", "b", "c"}), kSelf, {"desk", "mid", 4, 1700});
  // Three rows, not four: the one for "b" was replaced, while "a" and "c" were added.
  ASSERT_EQ(roster.members.size(), 3U);
  for (const char* subnet : {"a", "b", "c"}) {
    const store::RosterEntry* row = roster.find_member(subnet, kSelf);
    ASSERT_NE(row, nullptr) << subnet;
    EXPECT_EQ(*row, (store::RosterEntry{kSelf, subnet, "desk", "mid", std::nullopt, "1700", 4}));
  }
  // Listing only "a" must leave the rows of "b" and "c" in place, and an empty label must
  // overwrite "desk" rather than count as unknown.
  upsert_self_member(roster, records({"a"}), kSelf, {"", "", 5, 1800});
  EXPECT_EQ(roster.members.size(), 3U);
  EXPECT_EQ(roster.find_member("a", kSelf)->last_seen, "1800");
  EXPECT_EQ(roster.find_member("a", kSelf)->label, "");
}

TEST(MemberRows, PeerRowIsAddedOnceAndNeverReplaced) {
  store::RosterStore roster;
  merge_peer_member(roster, "home", kPeer, std::nullopt, std::nullopt, 1700);
  ASSERT_EQ(roster.members.size(), 1U);
  // The last "1700" is the admission stamp, equal to last_seen on a newly added row.
  EXPECT_EQ(roster.members[0], (store::RosterEntry{kPeer, "home", "", "", std::nullopt, "1700", 0, "1700"}));

  // These edits make the row differ from anything merge_peer_member would write, so a replacement
  // by the second call would show.
  roster.members[0].lease_epoch = 3;
  roster.members[0].label = "kept";
  merge_peer_member(roster, "home", kPeer, PairIntro{"new", "m"}, json::Value(std::string("addr")), 1800);
  ASSERT_EQ(roster.members.size(), 1U);
  EXPECT_EQ(roster.members[0].label, "kept");
  EXPECT_EQ(roster.members[0].last_seen, "1700");
}

TEST(MemberRows, HolderAddressChangesOnlyTheAddressOfAnExistingRow) {
  store::RosterStore roster;
  roster.upsert_member("home", kPeer, "desk", "mid", json::Value(std::string("old")), "5", 3);
  // Without an address the call must not clear the "old" one.
  note_responder_address(roster, "home", kPeer, std::nullopt, 1700);
  EXPECT_EQ(roster.find_member("home", kPeer)->address, json::Value(std::string("old")));

  note_responder_address(roster, "home", kPeer, json::Value(std::string("new")), 1700);
  ASSERT_EQ(roster.members.size(), 1U);
  // Only the address moves: last_seen stays "5" although the call was made at 1700, and the lease
  // epoch stays 3.
  EXPECT_EQ(roster.members[0],
            (store::RosterEntry{kPeer, "home", "desk", "mid", json::Value(std::string("new")), "5", 3}));

  // No row in that subnet yet: a bare one.
  note_responder_address(roster, "away", kPeer, json::Value(std::string("new")), 1700);
  // The same key already has a row in "home", but rows are matched by subnet as well as key, so
  // "away" gets its own, stamped 1700.
  EXPECT_EQ(*roster.find_member("away", kPeer),
            (store::RosterEntry{kPeer, "away", "", "", json::Value(std::string("new")), "1700", 0}));
}

TEST(MemberRows, PeerAddressIsRecordedOnlyWhenKnown) {
  kyt::testing::TempDir dir("member-rows-");
  const auto path = dir.path() / "peer-addrs.json";
  std::vector<std::string> lines;
  const ErrorLineFn keep = [&](std::string_view l) { lines.emplace_back(l); };

  seed_peer_address(std::nullopt, kPeer, path, keep);
  // Without an address the store is not even created.
  EXPECT_FALSE(std::filesystem::exists(path));
  seed_peer_address(json::Value(std::string("addr")), kPeer, path, keep);
  EXPECT_EQ(store::PeerAddrStore::load_from(path).addrs.at(kPeer), json::Value(std::string("addr")));
  EXPECT_TRUE(lines.empty());

  // A file where the folder should be: the failure is printed, not returned.
  const auto blocked = dir.path() / "file" / "peer-addrs.json";
  // The temporary stream closes at the end of the statement, leaving a regular file where the
  // store's path needs a folder, so recording fails.
  std::ofstream(dir.path() / "file") << "x";
  seed_peer_address(json::Value(std::string("addr")), kPeer, blocked, keep);
  ASSERT_EQ(lines.size(), 1U);
  // Only the prefix is compared, because the error text after it depends on the system.
  EXPECT_TRUE(lines[0].starts_with("PEER_ADDR_SEED_FAIL:" + kPeer + ": ")) << lines[0];
}

}  // namespace
}  // namespace kyt::pairing
