/*
 * Tests the address store through its file and in memory: the exact text written, when a write is
 * skipped, how odd or damaged texts are read, and the JSON equality behind the skipping. Unneeded
 * writes are detected by comparing the file's identity before and after a call.
 */
#include "kyt-identity/peer_addr_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kyt-json/json_reader.h"
#include "kyt-store/data_home_paths.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Dereferences the result unchecked, so it is meant only for texts that are valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Modification time and inode, which change whenever the file is replaced.
std::pair<std::int64_t, ino_t> identity_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005. The inode is
  // compared as well, since two writes may fall on the same clock tick.
  return {st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL, st.st_ino};
}

TEST(PeerAddrStore, RecordAndForgetWriteOnlyOnChange) {
  testing::KytEnv env;
  auto in_env = env.enter();
  const fs::path path = peer_addrs_path();
  ASSERT_TRUE(PeerAddrStore::record(path, "n2", parse(R"({"id":"n2","addrs":[{"Ip":"1.2.3.4:5"}]})")));
  ASSERT_TRUE(PeerAddrStore::record(path, "n1", parse(R"("relay")")));
  // The outer map is sorted by node id, so "n1" comes first although it was recorded second.
  // Inside the address, "id" stays before "addrs", as it was given.
  EXPECT_EQ(read_file(path),
            "{\n  \"addrs\": {\n    \"n1\": \"relay\",\n    \"n2\": {\n      \"id\": \"n2\",\n      \"addrs\": [\n"
            "        {\n          \"Ip\": \"1.2.3.4:5\"\n        }\n      ]\n    }\n  }\n}");

  // Taken before two calls that must change nothing: an equal address and the removal of an absent
  // node.
  const auto before = identity_of(path);
  // Equal as JSON (members in another order): nothing is written.
  ASSERT_TRUE(PeerAddrStore::record(path, "n2", parse(R"({"addrs":[{"Ip":"1.2.3.4:5"}],"id":"n2"})")));
  ASSERT_TRUE(PeerAddrStore::forget(path, "absent"));
  EXPECT_EQ(identity_of(path), before);

  ASSERT_TRUE(PeerAddrStore::record(path, "n2", parse(R"({"id":"n2","addrs":[]})")));
  EXPECT_EQ(PeerAddrStore::load().addrs.at("n2"), parse(R"({"id":"n2","addrs":[]})"));
  ASSERT_TRUE(PeerAddrStore::forget(path, "n2"));
  EXPECT_EQ(PeerAddrStore::load().addrs.size(), 1u);

  PeerAddrStore empty;
  // save_to replaces the whole file and does not merge, so the remaining "n1" is gone afterwards.
  ASSERT_TRUE(empty.save_to(path));
  EXPECT_EQ(read_file(path), "{\n  \"addrs\": {}\n}");
}

TEST(PeerAddrStore, ReadingRulesAndDamagedFiles) {
  TempDir dir;
  struct Case {
    std::string text;
    std::size_t entries;
  };
  // Only the entry count is compared, and a text that does not decode also reads as 0, so a 0 here
  // does not tell a rejected text from an empty store.
  const Case cases[] = {
      {"{}", 0},
      {"[]", 0},
      {R"({"addrs":{"a":1,"a":{"z":1,"y":2}},"x":0})", 1},
      {R"([{"a":null}])", 1},
      {R"({"addrs":{},"addrs":{}})", 0},
      {R"([{},{}])", 0},
      {"\xEF\xBB\xBF{}", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeerAddrStore::load_from(dir.write("p.json", c.text)).addrs.size(), c.entries) << c.text;
  }
  PeerAddrStore kept = PeerAddrStore::load_from(dir.write("p.json", cases[2].text));
  // Of the repeated key "a" the later value is kept, with "z" still before "y": address members
  // are not sorted.
  EXPECT_EQ(json::to_string(kept.addrs.at("a")), R"({"z":1,"y":2})");

  // Not JSON: reads empty; the next record keeps the old text aside.
  const fs::path path = dir.write("peer-addrs.json", "garbage");
  // The damaged file must not make the record fail: the new entry starts a fresh store.
  ASSERT_TRUE(PeerAddrStore::record(path, "n", json::Value(true)));
  EXPECT_EQ(PeerAddrStore::load_from(path).addrs.size(), 1u);
  bool kept_aside = false;
  // The end of the set-aside name is not fixed, so the directory is searched by prefix, and the
  // old content confirms the match.
  for (const auto& e : fs::directory_iterator(dir.path()))
    kept_aside = kept_aside || (e.path().filename().string().starts_with("peer-addrs.json.damaged-") &&
                                read_file(e.path()) == "garbage");
  EXPECT_TRUE(kept_aside);
}

TEST(PeerAddrStore, JsonEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Member order is ignored at every depth, array order is not. 1 and 1.0 differ although their
  // numeric values are equal.
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"([1,2])", R"([2,1])", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":{"x":"s","y":null}})", R"({"a":{"y":null,"x":"s"}})", true},
      {R"(1)", R"(1.0)", false},
      {R"("1")", R"(1)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(json_values_equal(parse(c.a), parse(c.b)), c.equal) << c.a << " " << c.b;
  PeerAddrStore s;
  EXPECT_TRUE(s.upsert("n", parse("[1]")));
  // The false return for an equal value is what lets record skip the write.
  EXPECT_FALSE(s.upsert("n", parse("[1]")));
  EXPECT_TRUE(s.upsert("n", parse("[2]")));
  EXPECT_TRUE(s.remove("n"));
  EXPECT_FALSE(s.remove("n"));
}

}  // namespace
}  // namespace kyt::store
