/*
 * Tests the access lists through their file form, their in-memory edits and their gate, and the
 * reading and time window of the recent-outbound rows. The file tests compare exact bytes, so a
 * change in field order, indentation or skipped defaults shows up. The damaged cases run load,
 * gate, save and update in turn on one file and check that its text survives. The last test writes
 * its rows as text, since it covers loading and lookup only.
 */
#include "kyt-identity/access_store.h"

#include <gtest/gtest.h>

#include "kyt-identity/recent_outbound.h"
#include "kyt-store/data_home_paths.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

TEST(AccessStoreFile, EmptyAndFullFormsByteForByte) {
  testing::KytEnv env;
  auto in_env = env.enter();
  AccessStore s = AccessStore::load();
  EXPECT_TRUE(s.entries.empty());
  EXPECT_FALSE(s.damaged);
  // Saving an undamaged empty store works with no file there yet, and still writes the `entries`
  // key.
  ASSERT_TRUE(s.save());  // creates identity/trust
  EXPECT_EQ(read_file(access_path()), "{\n  \"entries\": []\n}");
  EXPECT_EQ(access_path(), trust_dir() / "access.json");

  s.grant_node("ep1", "nd1");
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read_file(access_path()),
            "{\n  \"entries\": [\n    {\n      \"endpoint\": \"ep1\",\n      \"nodes\": [\n        \"nd1\"\n"
            "      ]\n    }\n  ]\n}");
  // An entry with users but no nodes shows the two defaults apart: the empty `nodes` is written,
  // while `users` appears only when it is not empty, as ep1 above shows.
  s.entries.push_back({"ep2", {}, {"u1"}});
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read_file(access_path()),
            "{\n  \"entries\": [\n    {\n      \"endpoint\": \"ep1\",\n      \"nodes\": [\n        \"nd1\"\n"
            "      ]\n    },\n    {\n      \"endpoint\": \"ep2\",\n      \"nodes\": [],\n      \"users\": [\n"
            "        \"u1\"\n      ]\n    }\n  ]\n}");
  EXPECT_EQ(AccessStore::load(), s);
}

TEST(AccessStoreFile, ReadingRulesAndFailingClosed) {
  struct Case {
    std::string text;
    bool damaged;
    std::size_t entries;
  };
  // Records may also come as arrays holding their fields in order. In the third text the outer
  // array is the store, its one value is the entry list, and the entry is "ep1" followed by its
  // nodes. An empty array leaves `entries` at its default, but two values are one more than the
  // store has fields, so that text is damaged. Unknown keys are ignored, while a missing endpoint,
  // a wrong type, trailing text or a repeated key damages the store.
  const Case cases[] = {
      {R"({"entries":[{"endpoint":"ep1"}]})", false, 1},
      {R"({"entries":[{"endpoint":"ep1","nodes":["a"],"extra":{}}]})", false, 1},
      {R"([[["ep1",["a"]]]])", false, 1},
      {R"([])", false, 0},
      {R"([[],[]])", true, 0},
      {R"({"entries":[{"nodes":["a"]}]})", true, 0},
      {R"({"entries":[{"endpoint":"ep1","nodes":"a"}]})", true, 0},
      {R"({"entries":[]} word)", true, 0},
      {R"({"entries":[],"entries":[]})", true, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const fs::path path = dir.write("access.json", c.text);
    AccessStore s = AccessStore::load_from(path);
    EXPECT_EQ(s.damaged, c.damaged) << c.text;
    EXPECT_EQ(s.entries.size(), c.entries) << c.text;
    if (!c.damaged) continue;
    // Damaged: no endpoint is open, and the file is never replaced.
    EXPECT_FALSE(s.allows("anything", "nd", false));
    EXPECT_TRUE(s.allows("anything", "nd", true));
    // A grant still changes the entries in memory but does not clear the flag, so the save below
    // is refused.
    s.grant_node("ep9", "nd");
    EXPECT_FALSE(s.save_to(path));
    // The callback returns true, so the refusal comes from the file and not from a change that
    // declined to save.
    EXPECT_FALSE(AccessStore::update_at(path, [](AccessStore& a) {
      a.remove("ep1");
      return true;
    }));
    EXPECT_EQ(read_file(path), c.text);
  }
}

TEST(AccessStoreOps, GrantRevokeRemoveAndTheGate) {
  AccessStore s;
  EXPECT_TRUE(s.allows("ep1", "nd1", false));  // no entry: open
  s.grant_node("ep1", "nd1");
  // The repeated grant must leave a single nd1 in the list.
  s.grant_node("ep1", "nd1");
  s.grant_node("ep1", "nd2");
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0].nodes, (std::vector<std::string>{"nd1", "nd2"}));
  EXPECT_TRUE(s.allows("ep1", "nd2", false));
  EXPECT_FALSE(s.allows("ep1", "nd3", false));
  EXPECT_TRUE(s.allows("ep1", "nd3", true));

  EXPECT_FALSE(s.revoke_node("ep0", "nd1"));
  EXPECT_FALSE(s.revoke_node("ep1", "nd9"));
  EXPECT_TRUE(s.revoke_node("ep1", "nd1"));
  EXPECT_TRUE(s.revoke_node("ep1", "nd2"));
  ASSERT_NE(s.entry("ep1"), nullptr);
  EXPECT_FALSE(s.allows("ep1", "nd1", false));  // emptied entry: locked

  // The emptied ep1 entry is still first, so nd7 in this second one is never consulted.
  s.entries.push_back({"ep1", {"nd7"}, {}});
  EXPECT_FALSE(s.allows("ep1", "nd7", false));  // only the first entry counts
  // Both ep1 entries go in this call, which is why the next one finds nothing and the endpoint is
  // open again.
  EXPECT_TRUE(s.remove("ep1"));
  EXPECT_FALSE(s.remove("ep1"));
  EXPECT_TRUE(s.allows("ep1", "nd1", false));
}

TEST(RecentOutbound, WindowAndReadingRules) {
  TempDir dir;
  // One row is an object with an extra key, the other an array in field order; both load.
  const fs::path path = dir.write(
      "recent-outbound.json",
      R"({"rows":[{"endpoint":"ep1","node":"nd1","ts_ms":100000,"x":1},["ep2","nd2",5000000]],"y":2})");
  RecentOutbound r = RecentOutbound::load_from(path);
  ASSERT_EQ(r.rows.size(), 2u);
  const std::uint64_t w = kRecentOutboundWindowMs;
  // The window includes its end: a row stamped 100000 still counts at exactly 100000 + w and no
  // longer one millisecond later.
  EXPECT_TRUE(r.contains_recent("ep1", "nd1", 100000 + w, w));
  EXPECT_FALSE(r.contains_recent("ep1", "nd1", 100000 + w + 1, w));
  EXPECT_TRUE(r.contains_recent("ep1", "nd1", 0, w));  // stamped in the future
  EXPECT_FALSE(r.contains_recent("ep1", "nd2", 100000, w));
  EXPECT_FALSE(r.contains_recent("ep2", "nd1", 100000, w));
  EXPECT_TRUE(r.contains_recent("ep2", "nd2", 5000000, w));

  // One bad row discards the whole file: the first text has a valid row before the one lacking
  // ts_ms, yet nothing is loaded.
  for (const char* bad : {R"({"rows":[{"endpoint":"e","node":"n","ts_ms":1},{"endpoint":"e","node":"n"}]})",
                          R"({"rows":[{"endpoint":"e","node":"n","ts_ms":-1}]})",
                          R"({"rows":[{"endpoint":"e","node":"n","ts_ms":"1"}]})", R"({"rows":[["e","n"]]})"}) {
    EXPECT_TRUE(RecentOutbound::load_from(dir.write("recent-outbound.json", bad)).rows.empty()) << bad;
  }
  EXPECT_TRUE(RecentOutbound::load_from(dir / "missing.json").rows.empty());
}

}  // namespace
}  // namespace kyt::store
