/*
 * Tests the roster store from two sides: its JSON file form and the operations on its rows and
 * tombstones. The file tests load and save through temporary folders and compare exact text, so a
 * change in key order, spacing or accepted input shows up here. The operation tests build a store
 * in memory and check how rows, keyed by subnet and key together, combine with tombstones to
 * decide membership. The last test covers the lookup of members by key prefix or label.
 */
#include "kyt-identity/roster_store.h"

#include <gtest/gtest.h>

#include "kyt-json/json_reader.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/json_store_file.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// The key comes before the subnet here, as in RosterEntry itself, while the store's own methods
// take the subnet first. Swapping the two still compiles, since both are strings.
RosterEntry row(std::string key, std::string subnet, std::uint64_t lease, std::string label = "L") {
  return RosterEntry{std::move(key), std::move(subnet), std::move(label), "m", std::nullopt, "100", lease};
}

TEST(RosterStoreFile, EmptyAndFullFormsByteForByte) {
  testing::KytEnv env;
  auto in_env = env.enter();
  RosterStore empty = RosterStore::load();
  EXPECT_EQ(empty, RosterStore{});
  ASSERT_TRUE(empty.save());  // creates the identity folder
  // Empty lists stay on one line, and the text ends at the closing brace with no line break.
  EXPECT_EQ(read_file(roster_path()), "{\n  \"members\": [],\n  \"tombstones\": []\n}");

  RosterStore full;
  full.members.push_back(row("aa", "lab", 5));
  // The address is free-form JSON. Its keys are deliberately not in alphabetical order ("b" before
  // "a"), so the expected text also proves that a save keeps the order in which they were read.
  full.members.back().address = *json::parse(R"({"id":"aa","addrs":[{"Relay":"r"}],"b":1.5,"a":{}})");
  full.tombstones.push_back({"bb", "lab", "1700000000000"});
  ASSERT_TRUE(full.save());
  const std::string want =
      "{\n"
      "  \"members\": [\n"
      "    {\n"
      "      \"pubkey_hex\": \"aa\",\n"
      "      \"subnet\": \"lab\",\n"
      "      \"label\": \"L\",\n"
      "      \"machine_id\": \"m\",\n"
      "      \"address\": {\n"
      "        \"id\": \"aa\",\n"
      "        \"addrs\": [\n"
      "          {\n"
      "            \"Relay\": \"r\"\n"
      "          }\n"
      "        ],\n"
      "        \"b\": 1.5,\n"
      "        \"a\": {}\n"
      "      },\n"
      "      \"last_seen\": \"100\",\n"
      "      \"lease_epoch\": 5\n"
      "    }\n"
      "  ],\n"
      "  \"tombstones\": [\n"
      "    {\n"
      "      \"pubkey_hex\": \"bb\",\n"
      "      \"subnet\": \"lab\",\n"
      "      \"stamp\": \"1700000000000\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(read_file(roster_path()), want);
  // Reading the saved text back must give an equal store, so the address and the tombstone survive
  // the round trip too.
  EXPECT_EQ(RosterStore::load(), full);
}

TEST(RosterStoreFile, ReadingRules) {
  const std::string m = R"("pubkey_hex":"aa","subnet":"lab","label":"L","machine_id":"m","last_seen":"1")";
  struct Case {
    std::string text;
    std::size_t members, tombstones;
  };
  // Decoding is all or nothing: one bad row empties the whole store, as in the case where a member
  // without a label also costs the valid tombstone beside it. A record may be an object or an
  // array of its fields in order. The array form needs every position, so seven values with a null
  // address load, while six without it do not. Unknown keys such as "note" are skipped, missing
  // lists count as empty, but a null list or a lease_epoch given as text is refused.
  const Case cases[] = {
      {"{}", 0, 0},
      {"[]", 0, 0},
      {R"({"members":[]})", 0, 0},
      {"{\"members\":[{" + m + ",\"lease_epoch\":5,\"address\":null,\"note\":2}]}", 1, 0},
      {R"([[["aa","lab","L","m",null,"1",5]],[["aa","lab","9"]]])", 1, 1},
      {R"({"members":[["aa","lab","L","m","1",5]]})", 0, 0},
      {"{\"members\":[{" + m + ",\"lease_epoch\":\"5\"}]}", 0, 0},
      {R"({"members":[{"pubkey_hex":"aa","subnet":"lab","machine_id":"m","last_seen":"1","lease_epoch":1}],)"
       R"("tombstones":[{"pubkey_hex":"aa","subnet":"lab","stamp":"1"}]})",
       0, 0},
      {R"({"tombstones":[{"pubkey_hex":"aa","subnet":"lab"}]})", 0, 0},
      {R"({"members":null})", 0, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    RosterStore s = RosterStore::load_from(dir.write("roster.json", c.text));
    EXPECT_EQ(s.members.size(), c.members) << c.text;
    EXPECT_EQ(s.tombstones.size(), c.tombstones) << c.text;
  }
  // A null address loads as no address, and the save then leaves the key out instead of writing
  // null back.
  RosterStore s = RosterStore::load_from(
      dir.write("roster.json", "{\"members\":[{" + m + ",\"lease_epoch\":5,\"address\":null}]}"));
  ASSERT_EQ(s.members.size(), 1u);
  EXPECT_FALSE(s.members[0].address);
  ASSERT_TRUE(s.save_to(dir / "roster.json"));
  EXPECT_EQ(read_file(dir / "roster.json").find("address"), std::string::npos);
}

TEST(RosterStoreOps, MergeByLeaseEpoch) {
  RosterStore s;
  s.members.push_back(row("zz", "lab", 1));
  struct Step {
    RosterEntry entry;
    RosterMergeOutcome want;
    std::string label_after;
  };
  // Only a strictly higher epoch replaces a row: after 5 is added, another 5 and a 4 are stale,
  // and 6 updates. The last step has the same key in another subnet, so it is added even with
  // epoch 1.
  const Step steps[] = {
      {row("aa", "lab", 5, "first"), RosterMergeOutcome::Added, "first"},
      {row("aa", "lab", 5, "same"), RosterMergeOutcome::Stale, "first"},
      {row("aa", "lab", 4, "older"), RosterMergeOutcome::Stale, "first"},
      {row("aa", "lab", 6, "newer"), RosterMergeOutcome::Updated, "newer"},
      {row("aa", "ops", 1, "other"), RosterMergeOutcome::Added, "newer"},
  };
  for (const Step& st : steps) {
    EXPECT_EQ(s.merge_member(st.entry), st.want) << st.entry.label;
    // The lookup stays on "lab" in every step, so the last one shows that adding the "ops" row
    // left the "lab" row alone.
    EXPECT_EQ(s.find_member("lab", "aa")->label, st.label_after);
  }
  // The three rows are "zz", then "aa" in "lab", then "aa" in "ops".
  ASSERT_EQ(s.members.size(), 3u);
  EXPECT_EQ(s.members[1].lease_epoch, 6u);  // replaced in its place

  // A merged row of a removed member stays, and stays no member.
  s.add_tombstone("lab", "aa", "1");
  EXPECT_EQ(s.merge_member(row("aa", "lab", 9)), RosterMergeOutcome::Updated);
  EXPECT_FALSE(s.is_member("lab", "aa"));
}

TEST(RosterStoreOps, UpsertReplacesWhateverTheEpoch) {
  RosterStore s;
  s.upsert_member("lab", "aa", "L", "m", std::nullopt, "1", 9);
  s.upsert_member("lab", "bb", "L", "m", std::nullopt, "1", 1);
  // Epoch 3 is below the stored 9 and would be stale in merge_member, but an upsert takes it. The
  // row keeps index 0, and the row for "bb" is not touched.
  s.upsert_member("lab", "aa", "new", "m2", json::Value("addr"), "2", 3);
  ASSERT_EQ(s.members.size(), 2u);
  EXPECT_EQ(s.members[0], (RosterEntry{"aa", "lab", "new", "m2", json::Value("addr"), "2", 3}));
}

TEST(RosterStoreOps, TombstonesAndMembership) {
  RosterStore s;
  EXPECT_FALSE(s.has_live_member("aa"));
  s.members = {row("aa", "lab", 1), row("aa", "ops", 1), row("bb", "lab", 1)};
  s.add_tombstone("lab", "aa", "first");
  // A second tombstone for the same subnet and key is not added, and the first stamp stands.
  s.add_tombstone("lab", "aa", "second");
  ASSERT_EQ(s.tombstones.size(), 1u);
  EXPECT_EQ(s.tombstones[0].stamp, "first");
  EXPECT_FALSE(s.is_member("lab", "aa"));
  EXPECT_TRUE(s.is_tombstoned("lab", "aa"));
  // A tombstone hides the row without deleting it: find_member still returns it while is_member
  // says no.
  EXPECT_NE(s.find_member("lab", "aa"), nullptr);
  EXPECT_TRUE(s.is_member("ops", "aa"));
  // has_live_member looks across subnets, so the untombstoned row in "ops" is enough. Once that
  // one has a tombstone as well, no live row is left for "aa".
  EXPECT_TRUE(s.has_live_member("aa"));
  s.add_tombstone("ops", "aa", "x");
  EXPECT_FALSE(s.has_live_member("aa"));
  EXPECT_TRUE(s.has_live_member("bb"));
  EXPECT_FALSE(s.is_member("lab", "cc"));

  // Clearing reports whether a tombstone was there. Membership returns at once because the row was
  // never removed.
  EXPECT_TRUE(s.clear_tombstone("lab", "aa"));
  EXPECT_FALSE(s.clear_tombstone("lab", "aa"));
  EXPECT_TRUE(s.is_member("lab", "aa"));

  // A view holds only the rows and tombstones of its subnet. The tombstone still in the store
  // belongs to "ops", so it must not appear in the view of "lab".
  RosterStore view = s.subnet_view("lab");
  EXPECT_EQ(view.members, (std::vector<RosterEntry>{row("aa", "lab", 1), row("bb", "lab", 1)}));
  EXPECT_TRUE(view.tombstones.empty());
  EXPECT_EQ(s.subnet_view("ops").tombstones.size(), 1u);
  EXPECT_EQ(s.subnet_view("none"), RosterStore{});
}

TEST(RosterStoreOps, SaveErrorsCarryThePrefix) {
  TempDir dir;
  // A folder that already has the file's name makes the save fail.
  fs::create_directories(dir / "roster.json");
  auto r = RosterStore{}.save_to(dir / "roster.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("roster store io: ")) << r.error().message();
}

// The roster is the only record of the members: a file that does not
// decode is loaded as damaged, and neither a save nor an update replaces or
// moves it.
TEST(RosterStoreFile, ADamagedRosterIsLeftInPlace) {
  TempDir dir;
  const fs::path path = dir.write("roster.json", "garbage{");
  RosterStore loaded = RosterStore::load_from(path);
  EXPECT_TRUE(loaded.damaged);
  EXPECT_TRUE(loaded.members.empty());
  // The load left an empty store in memory. Adding a row gives the save something to write, and it
  // must still refuse to replace the file.
  loaded.upsert_member("home", "aa", "", "", std::nullopt, "1", 0);
  auto saved = loaded.save_to(path);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find(path.string()), std::string::npos) << saved.error().message();
  // The callback returns true, which asks for a save, so only the failed decode can stop the
  // update.
  auto updated = RosterStore::update_at(path, [](RosterStore&) { return true; });
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().message().find(path.string() + " does not decode"), std::string::npos)
      << updated.error().message();
  EXPECT_EQ(read_file(path), "garbage{");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // and its lock
  EXPECT_TRUE(set_aside_copies(dir.path(), 0).empty());
  // A missing file is an ordinary empty roster, not a damaged one.
  EXPECT_FALSE(RosterStore::load_from(dir.path() / "missing.json").damaged);
}

}  // namespace
}  // namespace kyt::store

namespace kyt::store {
namespace {

// The first and third members share a key in different subnets, so a query that fits both must
// give that key once. Key prefixes and labels match in either case, but a label must match whole:
// "alp" finds nothing. An empty query is a prefix of every key and so returns them all, in member
// order.
TEST(MatchMemberIdentities, HexPrefixAnyCaseLabelWholeAnyCaseEachOnce) {
  const std::string a = "ab12" + std::string(60, '0'), b = "ab34" + std::string(60, '1');
  std::vector<RosterEntry> members(3);
  members[0].pubkey_hex = a;
  members[0].subnet = "lab";
  members[0].label = "Alpha";
  members[1].pubkey_hex = b;
  members[1].subnet = "lab";
  members[1].label = "beta";
  members[2].pubkey_hex = a;
  members[2].subnet = "ops";
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"AB12", {a}},     {"ab", {a, b}}, {"alpha", {a}}, {"ALPHA", {a}}, {"alp", {}},
      {"", {a, b}},      {a, {a}},       {"BETA", {b}},  {"zz", {}},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(match_member_identities(members, query), want) << query;
}

}  // namespace
}  // namespace kyt::store
