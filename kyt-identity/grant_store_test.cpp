/*
 * Checks the grant store from two sides: the exact JSON text it writes and accepts, and the
 * matching rules of its in-memory operations. The file test works in a temporary environment for
 * the default path and a temporary directory for hand-written input. The operations test builds
 * one store step by step, so its later expectations depend on the grants made earlier.
 */
#include "kyt-identity/grant_store.h"

#include <gtest/gtest.h>

#include "kyt-store/data_home_paths.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(GrantStoreFile, FormsAndReadingRules) {
  testing::KytEnv env;
  auto in_env = env.enter();
  GrantStore s = GrantStore::load().value();
  ASSERT_TRUE(s.save());  // creates identity/trust
  EXPECT_EQ(read_file(grants_path()), "{\n  \"rows\": []\n}");
  EXPECT_EQ(grants_path(), trust_dir() / "grants.json");
  s.grant("spawn-shell", "ag1", "nd1", std::nullopt);
  s.grant("spawn-shell", "ag1", "nd1", "q1");
  ASSERT_TRUE(s.save());
  // A row without a qualifier is written with three keys and no null, so the key's absence marks
  // the node-wide row.
  EXPECT_EQ(read_file(grants_path()),
            "{\n  \"rows\": [\n    {\n      \"capability\": \"spawn-shell\",\n      \"agent\": \"ag1\",\n"
            "      \"node\": \"nd1\"\n    },\n    {\n      \"capability\": \"spawn-shell\",\n"
            "      \"agent\": \"ag1\",\n      \"node\": \"nd1\",\n      \"qualifier\": \"q1\"\n    }\n  ]\n}");
  EXPECT_EQ(GrantStore::load().value(), s);

  TempDir dir;
  struct Case {
    std::string text;
    std::size_t rows;
  };
  // A null qualifier still decodes, and a row may be an array in field order with the qualifier
  // left off. A missing field, a key in the wrong case or a null node yields an empty store, yet
  // the load itself succeeds.
  const Case cases[] = {
      {R"({"rows":[{"capability":"c","agent":"a","node":"n","qualifier":null}]})", 1},
      {R"({"rows":[["c","a","n"],["c","a","n","q"]]})", 2},
      {R"({"rows":[["c","a"]]})", 0},
      {R"({"rows":[{"Capability":"c","agent":"a","node":"n"}]})", 0},
      {R"({"rows":[{"capability":"c","agent":"a","node":null}]})", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GrantStore::load_from(dir.write("grants.json", c.text)).value().rows.size(), c.rows) << c.text;
  }
  // The row count cannot tell a null qualifier from an empty string, so the field is checked on
  // its own.
  GrantStore nulled = GrantStore::load_from(dir.write("grants.json", cases[0].text)).value();
  EXPECT_FALSE(nulled.rows[0].qualifier);
}

TEST(GrantStoreOps, MatchingIsExactAndQualifiersNeverMixWithNodeWideRows) {
  GrantStore s;
  EXPECT_FALSE(s.contains("spawn-shell", "ag1", "nd1", std::nullopt));  // default-deny
  EXPECT_TRUE(s.grant("spawn-shell", "ag1", "nd1", std::nullopt));
  EXPECT_FALSE(s.grant("spawn-shell", "ag1", "nd1", std::nullopt));
  EXPECT_TRUE(s.grant("spawn-shell", "ag1", "nd1", "q1"));
  // An empty qualifier is a value of its own, making this the third distinct row.
  EXPECT_TRUE(s.grant("spawn-shell", "ag1", "nd1", ""));
  EXPECT_EQ(s.rows.size(), 3u);

  struct Query {
    std::string capability, agent, node;
    std::optional<std::string_view> qualifier;
    bool want;
  };
  // "q2" fails although a node-wide row exists: that row does not cover narrower targets. The last
  // three queries each change one other field.
  const Query queries[] = {
      {"spawn-shell", "ag1", "nd1", std::nullopt, true},  {"spawn-shell", "ag1", "nd1", "q1", true},
      {"spawn-shell", "ag1", "nd1", "q2", false},         {"spawn-shell", "ag1", "nd1", "", true},
      {"Spawn-shell", "ag1", "nd1", std::nullopt, false}, {"spawn-shell", "ag2", "nd1", std::nullopt, false},
      {"spawn-shell", "ag1", "nd2", std::nullopt, false},
  };
  for (const Query& q : queries) {
    EXPECT_EQ(s.contains(q.capability, q.agent, q.node, q.qualifier), q.want)
        << q.capability << " " << q.agent << " " << q.node << " " << q.qualifier.value_or("<none>");
  }
  EXPECT_TRUE(s.revoke("spawn-shell", "ag1", "nd1", "q1"));
  EXPECT_FALSE(s.revoke("spawn-shell", "ag1", "nd1", "q1"));
  EXPECT_TRUE(s.revoke("spawn-shell", "ag1", "nd1", std::nullopt));
  // Two revokes have removed the "q1" and node-wide rows; the row with the empty qualifier must
  // survive both.
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_EQ(s.rows[0].qualifier, "");
}

}  // namespace
}  // namespace kyt::store
