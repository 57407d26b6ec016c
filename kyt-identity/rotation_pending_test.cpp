/*
 * Tests the rotation schedule's file form and its in-memory rules. The first test pins the exact
 * saved text and which inputs decode, and the second follows one schedule through merging, falling
 * due and removal.
 */
#include "kyt-identity/rotation_pending.h"

#include <gtest/gtest.h>

#include "kyt-store/data_home_paths.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(RotationPendingFile, FormsAndReadingRules) {
  testing::KytEnv env;
  auto in_env = env.enter();
  RotationPending s = RotationPending::load();
  // With the highest possible time every entry would be due, so an empty result means the schedule
  // has none.
  EXPECT_TRUE(s.due(UINT64_MAX).empty());
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read_file(rotation_pending_path()), "{\n  \"subnets\": {}\n}");
  // "b" is scheduled before "a", yet the file must list "a" first, because the map sorts by name.
  s.schedule("b", std::vector<std::string>{}, 7);
  s.schedule("a", std::vector<std::string>{"aa", "bb"}, 5000);
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read_file(rotation_pending_path()),
            "{\n  \"subnets\": {\n    \"a\": {\n      \"deadline_ms\": 5000,\n      \"revokees\": [\n"
            "        \"aa\",\n        \"bb\"\n      ]\n    },\n    \"b\": {\n      \"deadline_ms\": 7,\n"
            "      \"revokees\": []\n    }\n  }\n}");
  EXPECT_EQ(RotationPending::load(), s);

  TempDir dir;
  struct Case {
    std::string text;
    std::size_t entries;
  };
  // One invalid entry empties the whole schedule: both fields are required, and a negative or
  // fractional deadline is refused. A repeated subnet name still counts as one entry.
  const Case cases[] = {
      {"{}", 0},
      {"[]", 0},
      {R"({"subnets":{"lab":[5000,["aa"]]}})", 1},
      {R"({"subnets":{"a":{"deadline_ms":1,"revokees":[],"note":0},"a":{"deadline_ms":2,"revokees":[]}}})", 1},
      {R"({"subnets":{"lab":[5000]}})", 0},
      {R"({"subnets":{"lab":{"deadline_ms":1}}})", 0},
      {R"({"subnets":{"lab":{"deadline_ms":-1,"revokees":[]}}})", 0},
      {R"({"subnets":{"lab":{"deadline_ms":1.5,"revokees":[]}}})", 0},
      {R"({"subnets":[]})", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RotationPending::load_from(dir.write("r.json", c.text)).subnets.size(), c.entries) << c.text;
  }
  // This picks the repeated-name case by its index, so keep it in fourth place. The later value,
  // 2, wins.
  EXPECT_EQ(RotationPending::load_from(dir.write("r.json", cases[3].text)).subnets.at("a").deadline_ms, 2u);
}

TEST(RotationPendingOps, ScheduleKeepsTheEarliestDeadlineAndDueIsInclusive) {
  RotationPending s;
  s.schedule("lab", std::vector<std::string>{"aa"}, 5000);
  // The later deadline is ignored, but the new node "bb" is still appended, and "aa" is not
  // repeated.
  s.schedule("lab", std::vector<std::string>{"bb", "aa"}, 9000);
  EXPECT_EQ(s.subnets.at("lab"), (PendingRotation{5000, {"aa", "bb"}}));
  s.schedule("lab", std::vector<std::string>{}, 3000);
  EXPECT_EQ(s.subnets.at("lab"), (PendingRotation{3000, {"aa", "bb"}}));
  s.schedule("ab", std::vector<std::string>{"cc"}, 1000);
  EXPECT_TRUE(s.due(999).empty());
  // 2999 is one short of the deadline of "lab", and 3000 meets it exactly.
  EXPECT_EQ(s.due(2999), std::vector<std::string>{"ab"});
  EXPECT_EQ(s.due(3000), (std::vector<std::string>{"ab", "lab"}));
  EXPECT_TRUE(s.remove("lab"));
  EXPECT_FALSE(s.remove("lab"));
}

}  // namespace
}  // namespace kyt::store
