/*
 * Exercises the subnet store from its bytes on disk up to the seed rules that members rely on. The
 * file tests save a store, compare the exact text and permissions, and feed hand-written JSON
 * through the decoder and the loader. The operation tests mostly work on a store in memory,
 * changing a record by name and then looking it up again to check seed, epoch, previous seed and
 * the notes about who holds the seed. The last test goes through the locked load-change-save path
 * and a save that cannot succeed.
 */
#include "kyt-identity/subnet_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kyt-store/data_home_paths.h"
#include "kyt-store/json_store_file.h"
#include "kyt-store/time_texts.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// The tests rely on this seed being lower than kSeedB: the first byte, 00 against ff, already
// decides it. Settling between the two at one epoch must therefore end here.
const std::string kSeedA = "00112233445566778899aabbccddeeff00112233";
const std::string kSeedB = "ffeeddccbbaa99887766554433221100ffeeddcc";

// Dereferences the decoded seed without a check, so the text must be exactly 40 hex digits.
SubnetSeed seed_of(const std::string& hex) { return *SubnetRecord{.seed_hex = hex}.seed_bytes(); }

// True for an empty text as well, so callers check the length of 40 separately.
bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(SubnetStoreFile, EmptyAndFullFormsByteForByte) {
  testing::KytEnv env;
  auto in_env = env.enter();
  SubnetStore empty = SubnetStore::load();
  EXPECT_TRUE(empty.subnets.empty());
  // An empty store still writes its "subnets" key, so the file is never just an empty object.
  ASSERT_TRUE(empty.save());
  EXPECT_EQ(read_file(subnet_json_path()), "{\n  \"subnets\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat(subnet_json_path().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SubnetStore full;
  // The positional values stop at hide_new_endpoints. handed_to, taken_from and withdrawn_seed_hex
  // keep their defaults, which the schema skips, so none of their keys may appear in the expected
  // text.
  full.subnets.push_back({"lab", kSeedA, 7, kSeedB, "ann \"q\"", "1700000000", true});
  full.subnets.push_back({"ops", kSeedB, 1, std::nullopt, std::nullopt, "5", false});
  ASSERT_TRUE(full.save());
  // Keys follow the order of the schema. The "ops" record lacks prev_seed_hex and user because
  // unset optionals are skipped, yet it shows hide_new_endpoints, which is written even when
  // false.
  const std::string want =
      "{\n"
      "  \"subnets\": [\n"
      "    {\n"
      "      \"name\": \"lab\",\n"
      "      \"seed_hex\": \"" + kSeedA + "\",\n"
      "      \"epoch\": 7,\n"
      "      \"prev_seed_hex\": \"" + kSeedB + "\",\n"
      "      \"user\": \"ann \\\"q\\\"\",\n"
      "      \"created\": \"1700000000\",\n"
      "      \"hide_new_endpoints\": true\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"ops\",\n"
      "      \"seed_hex\": \"" + kSeedB + "\",\n"
      "      \"epoch\": 1,\n"
      "      \"created\": \"5\",\n"
      "      \"hide_new_endpoints\": false\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(read_file(subnet_json_path()), want);
  EXPECT_EQ(full.to_json(), want);
  EXPECT_EQ(SubnetStore::load(), full);
  EXPECT_EQ(SubnetStore::from_json(want), full);
  EXPECT_FALSE(SubnetStore::from_json(want + "x"));
}

TEST(SubnetStoreFile, ReadingRules) {
  // Just the four required keys. The seed "x" is no valid seed, but decoding checks only that it
  // is a string; the hex rule applies later, in seed_bytes.
  const std::string rec = R"("name":"lab","seed_hex":"x","epoch":1,"created":"5")";
  struct Case {
    std::string text;
    bool decodes;
    std::size_t records;
  };
  // A record may also be an array in schema order: six items reach created, a seventh is
  // hide_new_endpoints, five leave created out, and the 1 in eighth place is no handed_to list.
  // Unknown keys are ignored, but a repeated key fails even when its first value is null. Null
  // suits the optional fields, not the boolean. A byte order mark or text after the document is
  // refused.
  const Case cases[] = {
      {"{}", true, 0},
      {"[]", true, 0},
      {"{\"subnets\":[{" + rec + "}]}\n", true, 1},
      {"{\"subnets\":[{" + rec + ",\"note\":[1,{}]}]}", true, 1},
      {"{\"subnets\":[{" + rec + ",\"prev_seed_hex\":null,\"user\":null}]}", true, 1},
      {R"({"subnets":[["lab","x",1,null,null,"5"]]})", true, 1},
      {R"({"subnets":[["lab","x",1,null,null,"5",true]]})", true, 1},
      {R"({"subnets":[["lab","x",1,null,null]]})", false, 0},
      {R"({"subnets":[["lab","x",1,null,null,"5",true,1]]})", false, 0},
      {R"({"subnets":[{"name":"lab","seed_hex":"x","epoch":1}]})", false, 0},
      {R"({"subnets":[{"name":"lab","seed_hex":"x","epoch":1,"created":5}]})", false, 0},
      {R"({"subnets":[{"name":"lab","seed_hex":"x","epoch":-1,"created":"5"}]})", false, 0},
      {R"({"subnets":[{"name":"lab","seed_hex":"x","epoch":1.5,"created":"5"}]})", false, 0},
      {R"({"subnets":[{"name":"lab","seed_hex":"x","epoch":"1","created":"5"}]})", false, 0},
      {"{\"subnets\":[{" + rec + ",\"hide_new_endpoints\":null}]}", false, 0},
      {"{\"subnets\":[{" + rec + ",\"prev_seed_hex\":null,\"prev_seed_hex\":\"a\"}]}", false, 0},
      {R"({"subnets":null})", false, 0},
      {R"({"subnets":{}})", false, 0},
      {"{\"subnets\":[]} x", false, 0},
      {"\xEF\xBB\xBF{}", false, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    auto path = dir.write("subnet.json", c.text);
    // This read has to come before load_from, which moves an undecodable file aside and would
    // leave nothing here to read. Each round writes the file anew for the same reason.
    auto loaded = read_json_store<SubnetStore>(path);
    EXPECT_EQ(loaded.state == StoreFileState::Ok, c.decodes) << c.text << " " << loaded.problem;
    EXPECT_EQ(SubnetStore::load_from(path).subnets.size(), c.records) << c.text;
  }
  // Absent optional keys stay absent on the way back; the flag is added.
  auto path = dir.write("subnet.json", "{\"subnets\":[{" + rec + ",\"prev_seed_hex\":null,\"note\":1}]}");
  SubnetStore s = SubnetStore::load_from(path);
  ASSERT_EQ(s.subnets.size(), 1u);
  EXPECT_FALSE(s.subnets[0].prev_seed_hex);
  EXPECT_FALSE(s.subnets[0].hide_new_endpoints);
  ASSERT_TRUE(s.save_to(path));
  // The unknown "note" key is lost on saving, since a record keeps only the fields of its schema.
  EXPECT_EQ(read_file(path),
            "{\n  \"subnets\": [\n    {\n      \"name\": \"lab\",\n      \"seed_hex\": \"x\",\n"
            "      \"epoch\": 1,\n      \"created\": \"5\",\n      \"hide_new_endpoints\": false\n    }\n  ]\n}");
}

TEST(SubnetStoreOps, CreateAndInsertRefuseTakenNames) {
  SubnetStore s;
  // Taking the clock before and after the call gives a range for the creation time, so a second
  // ticking over in between does not fail the test.
  const std::uint64_t before = unix_seconds_now();
  auto lab = s.create("lab");
  const std::uint64_t after = unix_seconds_now();
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->epoch, 1u);
  EXPECT_EQ(lab->seed_hex.size(), 40u);
  EXPECT_TRUE(is_lower_hex(lab->seed_hex));
  EXPECT_FALSE(lab->prev_seed_hex);
  EXPECT_FALSE(lab->user);
  EXPECT_FALSE(lab->hide_new_endpoints);
  const std::uint64_t created = std::stoull(lab->created);
  EXPECT_TRUE(created >= before && created <= after) << lab->created;

  auto again = s.create("lab");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "subnet already exists: lab");
  // A different seed and epoch do not make the name free; the name alone decides, and the refused
  // calls leave the store at one record.
  auto seeded = s.insert_seeded("lab", seed_of(kSeedA), 9);
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error().kind, SubnetStoreError::Kind::AlreadyExists);
  EXPECT_EQ(s.subnets.size(), 1u);

  // Names are compared exactly, so "Lab" is free while "lab" is taken.
  ASSERT_TRUE(s.create("Lab"));
  auto joined = s.insert_seeded("ops", seed_of(kSeedA), 9);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->seed_hex, kSeedA);
  EXPECT_EQ(joined->epoch, 9u);
  EXPECT_NE(s.find("lab")->seed_hex, s.find("Lab")->seed_hex);
}

TEST(SubnetStoreOps, RotationsKeepOnlyTheLastSeedAsPrevious) {
  SubnetStore s;
  // Epochs run 1, 2, 3 over these calls. After the second rotation the previous seed is the one of
  // epoch 2, and the seed of epoch 1 is gone from the record.
  const std::string first = s.create("lab")->seed_hex;
  const std::string second = s.rotate_seed("lab")->seed_hex;
  auto third = s.rotate_seed("lab");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->epoch, 3u);
  EXPECT_EQ(third->prev_seed_hex, second);
  EXPECT_NE(third->seed_hex, second);
  EXPECT_NE(second, first);
  auto prev = third->prev_seed_bytes();
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->second, 2u);
  EXPECT_EQ(s.rotate_seed("nope").error().message(), "subnet not found: nope");
}

// Two seeds of one epoch (two rotations at once): whichever is held, the
// lower one stays, and the previous seed with it; another epoch is not
// settled.
TEST(SubnetStoreOps, TwoSeedsOfOneEpochSettleOnTheLowerOne) {
  // Runs the same steps through both calls, because adopt_seed hands a seed of the record's own
  // epoch to the settling rule.
  for (const bool by_adopt : {false, true}) {
    SubnetStore s;
    ASSERT_TRUE(s.insert_seeded("lab", seed_of(kSeedA), 3));
    // Moves the record from epoch 3 to 4 with kSeedA as previous seed, the state of a member that
    // has just rotated.
    ASSERT_TRUE(s.rotate_seed("lab"));
    const std::string minted = s.find("lab")->seed_hex;
    // The lowest and highest seeds there are, so they enclose whatever seed the rotation minted.
    const std::string low(40, '0'), high(40, 'f');
    auto settle = [&](const std::string& hex, std::uint64_t epoch) {
      return by_adopt ? *s.adopt_seed("lab", seed_of(hex), epoch) : *s.settle_seed("lab", seed_of(hex), epoch);
    };
    EXPECT_FALSE(settle(high, 4));
    EXPECT_EQ(s.find("lab")->seed_hex, minted);
    // Only settle_seed refuses epoch 5 here; adopt_seed would take it as a later epoch and spoil
    // the checks that follow.
    if (!by_adopt) {
      EXPECT_FALSE(settle(low, 5));
    }
    EXPECT_TRUE(settle(low, 4));
    EXPECT_EQ(s.find("lab")->seed_hex, low);
    EXPECT_EQ(s.find("lab")->epoch, 4U);
    EXPECT_EQ(s.find("lab")->prev_seed_hex, kSeedA);
    // The higher seed cannot come back once the lower one is held, so repeated meetings do not
    // make the record swing between the two.
    EXPECT_FALSE(settle(minted, 4));
  }
}

// A seed handed to a node later found removed is replaced by a fresh seed
// of the same epoch below it (the previous seed stays, so members still
// prove to each other); only the current seed is noted as handed, and any
// change of seed forgets whom the old one was handed to.
TEST(SubnetStoreOps, AHandedSeedIsWithdrawnBelowItselfAtTheSameEpoch) {
  // The bytes 00 80 and then zeros: a lower seed must keep the first byte at 00 and go below 80 in
  // the second, so lowering only the first byte would not do.
  const std::string one_bit = "0080" + std::string(36, '0');
  for (const std::string& held : {kSeedB, kSeedA, one_bit, std::string(40, '0')}) {
    SCOPED_TRACE(held);
    SubnetStore s;
    ASSERT_TRUE(s.insert_seeded("lab", seed_of(kSeedA), 3));
    // Goes from epoch 3 to 4, making kSeedA the previous seed. The epoch decides, so this is a
    // change even in the round where the held seed equals kSeedA.
    ASSERT_TRUE(s.adopt_seed("lab", seed_of(held), 4));
    // Right epoch but wrong seed: kSeedB is offered, or kSeedA in the round that holds kSeedB. The
    // next line has the right seed with the wrong epoch.
    EXPECT_FALSE(*s.note_handover("lab", seed_of(kSeedB == held ? kSeedA : kSeedB), 4, "x", "10"));
    EXPECT_FALSE(*s.note_handover("lab", seed_of(held), 3, "x", "10"));
    EXPECT_TRUE(*s.note_handover("lab", seed_of(held), 4, "x", "10"));
    // A repeated handover still answers true, since the seed may be handed again, but "x" keeps
    // the time "10".
    EXPECT_TRUE(*s.note_handover("lab", seed_of(held), 4, "x", "20"));
    EXPECT_TRUE(*s.note_handover("lab", seed_of(held), 4, "y", "30"));
    EXPECT_EQ(s.find("lab")->handed_to, (std::vector<SeedHolder>{{"x", "10"}, {"y", "30"}}));
    EXPECT_NE(s.to_json().find(R"("handed_to": [)"), std::string::npos) << s.to_json();
    EXPECT_EQ(SubnetStore::from_json(s.to_json()), s);
    EXPECT_FALSE(*s.withdraw_handed_seed("lab", [](const SeedHolder& h) { return h.node == "z"; }));
    EXPECT_EQ(s.find("lab")->seed_hex, held);

    // One removed holder is enough. "x" was not reported removed, yet the whole list is emptied,
    // because it described the seed that is now replaced.
    EXPECT_TRUE(*s.withdraw_handed_seed("lab", [](const SeedHolder& h) { return h.node == "y"; }));
    const SubnetRecord& r = *s.find("lab");
    EXPECT_TRUE(r.handed_to.empty());
    EXPECT_TRUE(is_lower_hex(r.seed_hex) && r.seed_hex.size() == 40) << r.seed_hex;
    if (held == std::string(40, '0')) {  // nothing below it: a new epoch
      EXPECT_EQ(r.epoch, 5U);
      EXPECT_EQ(r.prev_seed_hex, held);
      EXPECT_FALSE(r.withdrawn_seed_hex);
    } else {
      // Comparing the texts gives the same order as comparing the bytes, as both are 40 lower-case
      // hex digits.
      EXPECT_LT(r.seed_hex, held);
      EXPECT_EQ(r.epoch, 4U);
      EXPECT_EQ(r.prev_seed_hex, kSeedA);
      // The withdrawn seed is kept (the first one of the epoch) until the
      // epoch changes.
      EXPECT_EQ(r.withdrawn_seed_hex, held);
      EXPECT_EQ(SubnetStore::from_json(s.to_json()), s);
      // handed_to is empty after the first withdrawal, so taken_from is what makes the second one
      // happen. The seed replaced then is the fresh one, but withdrawn_seed_hex must still name
      // the first.
      s.find("lab")->taken_from = SeedHolder{"y", "30"};
      EXPECT_TRUE(*s.withdraw_handed_seed("lab", [](const SeedHolder& h) { return h.node == "y"; }));
      EXPECT_EQ(s.find("lab")->withdrawn_seed_hex, held);
      EXPECT_TRUE(*s.adopt_seed("lab", seed_of(kSeedB), 5));
      EXPECT_FALSE(s.find("lab")->withdrawn_seed_hex);
    }
  }
  SubnetStore s;
  ASSERT_TRUE(s.insert_seeded("lab", seed_of(kSeedB), 3));
  EXPECT_TRUE(*s.note_handover("lab", seed_of(kSeedB), 3, "x", "10"));
  EXPECT_TRUE(*s.settle_seed("lab", seed_of(kSeedA), 3));
  EXPECT_TRUE(s.find("lab")->handed_to.empty());
  // Even a predicate that accepts every node withdraws nothing when the record names no holder.
  EXPECT_FALSE(*s.withdraw_handed_seed("lab", [](const SeedHolder&) { return true; }));
  // A seed taken from a node later found removed is withdrawn the same way.
  s.find("lab")->taken_from = SeedHolder{"t", "5"};
  EXPECT_EQ(SubnetStore::from_json(s.to_json()), s);
  // The predicate is true for every node but "t", the only holder noted, so the seed stays.
  EXPECT_FALSE(*s.withdraw_handed_seed("lab", [](const SeedHolder& h) { return h.node != "t"; }));
  EXPECT_TRUE(*s.withdraw_handed_seed("lab", [](const SeedHolder& h) { return h.node == "t"; }));
  EXPECT_FALSE(s.find("lab")->taken_from);
  EXPECT_LT(s.find("lab")->seed_hex, kSeedA);
  EXPECT_EQ(s.note_handover("nope", seed_of(kSeedA), 3, "x", "1").error().kind, SubnetStoreError::Kind::NotFound);
}

TEST(SubnetStoreOps, AdoptSeedTakesOnlyLaterEpochsAndKeepsThePreviousSeedTrue) {
  SubnetStore s;
  ASSERT_TRUE(s.insert_seeded("lab", seed_of(kSeedA), 3));
  // Same epoch, so the settling rule applies, and kSeedB loses for being the higher seed. The next
  // call fails on its earlier epoch alone.
  EXPECT_FALSE(*s.adopt_seed("lab", seed_of(kSeedB), 3));
  EXPECT_FALSE(*s.adopt_seed("lab", seed_of(kSeedB), 2));
  EXPECT_EQ(s.find("lab")->seed_hex, kSeedA);
  EXPECT_EQ(s.adopt_seed("x", seed_of(kSeedB), 9).error().kind, SubnetStoreError::Kind::NotFound);

  // The next epoch: the old seed is the previous one, of epoch 3.
  ASSERT_TRUE(*s.adopt_seed("lab", seed_of(kSeedB), 4));
  const SubnetRecord* r = s.find("lab");
  EXPECT_EQ(r->seed_hex, kSeedB);
  EXPECT_EQ(r->prev_seed_hex, kSeedA);
  EXPECT_EQ(r->prev_seed_bytes(), std::make_pair(seed_of(kSeedA), std::uint64_t{3}));

  // A jump over an epoch: the held seed is not the seed of epoch - 1, so it
  // is not offered as such.
  ASSERT_TRUE(*s.adopt_seed("lab", seed_of(kSeedA), 6));
  r = s.find("lab");
  EXPECT_EQ(r->epoch, 6u);
  EXPECT_EQ(r->seed_hex, kSeedA);
  EXPECT_FALSE(r->prev_seed_hex);
  EXPECT_FALSE(r->prev_seed_bytes());
}

TEST(SubnetStoreOps, SeedBytes) {
  struct Case {
    std::string hex;
    bool ok;
  };
  // Upper-case digits decode too, although minted seeds are lower-case. The wrong lengths cover 19
  // bytes, an odd digit count and 21 bytes.
  const Case cases[] = {
      {kSeedA, true},
      {"00112233445566778899AABBCCDDEEFF00112233", true},
      {kSeedA.substr(0, 38), false},
      {kSeedA.substr(0, 39), false},
      {kSeedA + "00", false},
      {kSeedA.substr(0, 39) + "g", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SubnetRecord{.seed_hex = c.hex}.seed_bytes().has_value(), c.ok) << c.hex;
  // The last digit pair, "33", must land in the last byte, which shows that the digits are read in
  // order.
  EXPECT_EQ((*SubnetRecord{.seed_hex = kSeedA}.seed_bytes())[19], 0x33);

  // At epoch 0 there is no earlier epoch, and epoch - 1 would wrap round to the largest 64-bit
  // value, so a valid previous seed is still not offered.
  SubnetRecord r{.seed_hex = kSeedA, .epoch = 0, .prev_seed_hex = kSeedB};
  EXPECT_FALSE(r.prev_seed_bytes());
  r.epoch = 5;
  EXPECT_EQ(r.prev_seed_bytes()->second, 4u);
  r.prev_seed_hex = "abc";
  EXPECT_FALSE(r.prev_seed_bytes());
}

TEST(SubnetStoreOps, FindGivesTheFirstAndRemoveDropsEveryRecordOfTheName) {
  SubnetStore s;
  // The list is set directly because create and insert_seeded refuse a second "lab"; a file could
  // still hold two.
  s.subnets = {{.name = "lab", .epoch = 1}, {.name = "ops"}, {.name = "lab", .epoch = 2}};
  EXPECT_EQ(s.find("lab")->epoch, 1u);
  EXPECT_TRUE(s.remove("lab"));
  EXPECT_FALSE(s.remove("lab"));
  ASSERT_EQ(s.subnets.size(), 1u);
  EXPECT_EQ(s.subnets[0].name, "ops");
}

TEST(SubnetStoreOps, UpdateRunsUnderTheLockAndReportsErrors) {
  TempDir dir;
  // The test does not make the "identity" folder, so the first update has to cope with its
  // absence.
  const fs::path path = dir / "identity" / "subnet.json";
  // update_at reports only whether it saved or an I/O failure, so the callback passes its own
  // error out through this variable.
  std::optional<SubnetStoreError> failure;
  auto made = SubnetStore::update_at(path, [&](SubnetStore& s) {
    auto r = s.create("lab");
    if (!r) failure = r.error();
    return r.has_value();
  });
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  made = SubnetStore::update_at(path, [&](SubnetStore& s) {
    auto r = s.create("lab");
    if (!r) failure = r.error();
    return r.has_value();
  });
  ASSERT_TRUE(made);
  // A callback that returns false means nothing was saved, which is a normal result and not an
  // error.
  EXPECT_FALSE(*made);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, SubnetStoreError::Kind::AlreadyExists);
  EXPECT_EQ(SubnetStore::load_from(path).subnets.size(), 1u);

  // A folder where the file belongs cannot be replaced: Io with the prefix.
  fs::create_directories(dir / "blocked" / "subnet.json");
  auto blocked = SubnetStore{}.save_to(dir / "blocked" / "subnet.json");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("subnet store io: ")) << blocked.error().message();
}

}  // namespace
}  // namespace kyt::store
