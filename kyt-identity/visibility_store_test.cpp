/*
 * Checks the visibility store in two halves: how it is read from and written to disk, and how its
 * maps decide what is hidden or synchronised. The file tests compare exact bytes, so a change of
 * key order, indentation or the final line break fails them. The rule tests work on stores built
 * in memory and touch no file.
 */
#include "kyt-identity/visibility_store.h"

#include <gtest/gtest.h>

#include "kyt-store/data_home_paths.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

TEST(VisibilityStoreFile, EmptyAndFullFormsByteForByte) {
  testing::KytEnv env;
  auto in_env = env.enter();
  VisibilityStore s = VisibilityStore::load();
  // The save succeeds only if the load did not mark the store damaged. The three keys are written
  // even when their maps are empty.
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read_file(visibility_path()),
            "{\n  \"default_hide\": {},\n  \"overrides\": {},\n  \"sync_subnets\": {}\n}");

  s.default_hide["ep1"] = true;
  s.overrides["ep1"]["lab"] = false;
  s.seed_sync_subnets("ep1", "lab");
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read_file(visibility_path()),
            "{\n  \"default_hide\": {\n    \"ep1\": true\n  },\n  \"overrides\": {\n    \"ep1\": {\n"
            "      \"lab\": false\n    }\n  },\n  \"sync_subnets\": {\n    \"ep1\": [\n      \"lab\"\n    ]\n  }\n}");
  // Equality also compares `damaged`, so this proves the file was read back as usable.
  EXPECT_EQ(VisibilityStore::load(), s);
}

TEST(VisibilityStoreFile, MapsAreWrittenInByteOrderAndRepeatedKeysKeepTheLast) {
  TempDir dir;
  // The repeated "e" replaces the whole inner map: the entry for "x" is dropped, not merged with
  // "y".
  const fs::path path =
      dir.write("visibility.json",
                "{\"sync_subnets\":{\"b\":[\"z\",\"a\"],\"B\":[],\"\xc3\xa9\":[],\"a\":[]},"
                "\"default_hide\":{\"ep1\":true,\"ep1\":false},"
                "\"overrides\":{\"e\":{\"x\":true},\"e\":{\"y\":false}}}");
  VisibilityStore s = VisibilityStore::load_from(path);
  ASSERT_FALSE(s.damaged);
  EXPECT_EQ(s.default_hide.at("ep1"), false);
  EXPECT_EQ(s.overrides.at("e"), (std::map<std::string, bool>{{"y", false}}));
  ASSERT_TRUE(s.save_to(path));
  // Keys sort by byte, so "B" (0x42) precedes "a" (0x61) and the two-byte key starting with 0xc3
  // comes last. The list keeps its given order, "z" before "a".
  EXPECT_EQ(read_file(path),
            "{\n  \"default_hide\": {\n    \"ep1\": false\n  },\n  \"overrides\": {\n    \"e\": {\n"
            "      \"y\": false\n    }\n  },\n  \"sync_subnets\": {\n    \"B\": [],\n    \"a\": [],\n"
            "    \"b\": [\n      \"z\",\n      \"a\"\n    ],\n    \"\xc3\xa9\": []\n  }\n}");

  // A record is also accepted as an array, matched by position: the first element fills
  // default_hide, and the absent ones stay empty.
  EXPECT_EQ(VisibilityStore::load_from(dir.write("v.json", R"([{"ep1":true}])")).default_hide.size(), 1u);
  EXPECT_FALSE(VisibilityStore::load_from(dir.write("v.json", R"({"sync_subnets":{}})")).damaged);
}

TEST(VisibilityStoreFile, ADamagedFileHidesEverythingAndIsNeverReplaced) {
  TempDir dir;
  // In turn: null for a flag, a string for a list, null for a map, four elements for three fields,
  // and text that ends early.
  for (const char* bad : {R"({"default_hide":{"ep1":null}})", R"({"sync_subnets":{"ep1":"lab"}})",
                          R"({"overrides":null})", R"([{},{},{},{}])", "{"}) {
    const fs::path path = dir.write("visibility.json", bad);
    VisibilityStore s = VisibilityStore::load_from(path);
    EXPECT_TRUE(s.damaged) << bad;
    EXPECT_TRUE(s.is_hidden("ep1", "lab", false)) << bad;
    EXPECT_FALSE(s.is_synced("ep1", "lab", false)) << bad;
    // Changing the maps does not clear `damaged`, so the save below must still be refused.
    s.seed_sync_subnets("ep1", "lab");
    auto saved = s.save_to(path);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message().starts_with("subnet store io: ")) << saved.error().message();
    // The callback asks for a save, so the failure comes from the file and not from an unchanged
    // store.
    EXPECT_FALSE(VisibilityStore::update_at(path, [](VisibilityStore&) { return true; }));
    EXPECT_EQ(read_file(path), bad);
  }
}

TEST(VisibilityStoreRules, HiddenAndSynced) {
  VisibilityStore s;
  // "ep1" is hidden by default but shown in "lab", while "bold" is the reverse with "ops", so each
  // level can be seen to win over the next.
  s.default_hide = {{"shy", true}, {"bold", false}, {"ep1", true}};
  s.overrides = {{"ep1", {{"lab", false}}}, {"bold", {{"ops", true}}}};
  s.sync_subnets = {{"ep1", {"lab", "ops"}}, {"bold", {"lab"}}, {"shy", {"lab"}}};
  struct Case {
    std::string endpoint, subnet;
    bool hide_new, hidden, synced;
  };
  // For ep1 in "ops" the flag is false and no override applies, so default_hide gives hidden; it
  // is then not synced although its list names "ops".
  const Case cases[] = {
      {"ep1", "lab", true, false, true},     // override beats the subnet flag and the default
      {"ep1", "ops", false, true, false},    // an override for another subnet does not count
      {"bold", "lab", true, true, false},    // the subnet flag beats a default of false
      {"bold", "lab", false, false, true},
      {"bold", "ops", false, true, false},
      {"shy", "lab", false, true, false},    // hidden, though its list names the subnet
      {"nobody", "lab", false, false, false},  // visible, no list
      {"nobody", "lab", true, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.is_hidden(c.endpoint, c.subnet, c.hide_new), c.hidden) << c.endpoint << "/" << c.subnet;
    EXPECT_EQ(s.is_synced(c.endpoint, c.subnet, c.hide_new), c.synced) << c.endpoint << "/" << c.subnet;
  }
}

TEST(VisibilityStoreRules, SeedingSettingAndForgetting) {
  VisibilityStore s;
  EXPECT_TRUE(s.seed_sync_subnets("ep1", "lab"));
  // The refused seed must leave the list alone: it still holds "lab" and gains no "ops".
  EXPECT_FALSE(s.seed_sync_subnets("ep1", "ops"));
  EXPECT_EQ(s.sync_subnets.at("ep1"), std::vector<std::string>{"lab"});
  // An empty list still counts as having one, so the seed that follows returns false and adds
  // nothing.
  s.set_sync_subnets("ep2", {});
  EXPECT_FALSE(s.seed_sync_subnets("ep2", "lab"));
  EXPECT_TRUE(s.sync_subnets.at("ep2").empty());
  s.set_sync_subnets("ep1", {"ops", "lab"});
  EXPECT_EQ(s.sync_subnets.at("ep1"), (std::vector<std::string>{"ops", "lab"}));

  EXPECT_TRUE(s.forget_endpoint("ep2"));  // only in sync_subnets
  EXPECT_FALSE(s.forget_endpoint("ep2"));
  s.default_hide["ep1"] = true;
  s.overrides["ep1"]["lab"] = true;
  // Here "ep1" is in all three maps; equality with a fresh store then shows that each entry went,
  // not just the first one found.
  EXPECT_TRUE(s.forget_endpoint("ep1"));
  EXPECT_EQ(s, VisibilityStore{});
}

}  // namespace
}  // namespace kyt::store
