/*
 * Tests the detached-subnet set as a file and in memory. The file test pins the written bytes and
 * runs a table of accepted and rejected texts, where a rejected one must load as an empty set. The
 * second test checks the change results and the list filter.
 */
#include "kyt-identity/attachment_store.h"

#include <gtest/gtest.h>

#include "kyt-store/data_home_paths.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(AttachmentStoreFile, FormsAndReadingRules) {
  testing::KytEnv env;
  auto in_env = env.enter();
  AttachmentStore s = AttachmentStore::load();
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read_file(attachment_path()), "{\n  \"detached\": []\n}");
  // Added as b then a, so the sorted output below does not come from insertion order.
  EXPECT_TRUE(s.set_detached("b", true));
  EXPECT_TRUE(s.set_detached("a", true));
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read_file(attachment_path()), "{\n  \"detached\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(AttachmentStore::load(), s);

  TempDir dir;
  struct Case {
    std::string text;
    std::set<std::string> want;
  };
  // In array form the outer array holds the store's single field, so one inner list of p and q is
  // read, while two inner lists are one value too many. A single wrong element or a leading byte
  // order mark rejects the whole text.
  const Case cases[] = {
      {"", {}},
      {"not json", {}},
      {R"({"detached":5})", {}},
      {R"({"detached":["x",5]})", {}},
      {R"({"detached":["b","a","b"],"other":1})", {"a", "b"}},
      {R"([])", {}},
      {R"([["p","q"]])", {"p", "q"}},
      {R"([["p"],["q"]])", {}},
      {"\xEF\xBB\xBF{\"detached\":[\"a\"]}", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AttachmentStore::load_from(dir.write("attachment.json", c.text)).detached, c.want) << c.text;
  }
}

TEST(AttachmentStoreOps, SetDetachedAndFiltering) {
  AttachmentStore s = AttachmentStore::from_names(std::vector<std::string>{"a", "a", "q"});
  EXPECT_EQ(s.detached, (std::set<std::string>{"a", "q"}));
  EXPECT_FALSE(s.set_detached("a", true));
  EXPECT_FALSE(s.set_detached("zz", false));
  EXPECT_TRUE(s.set_detached("q", false));
  EXPECT_TRUE(s.is_detached("a"));
  EXPECT_FALSE(s.is_detached("q"));
  // The detached q is gone from the set by now, so only a is filtered out, and z stays ahead of m
  // because the list is not sorted.
  std::vector<std::string> subnets = {"z", "a", "m"};
  s.without_detached(subnets);
  EXPECT_EQ(subnets, (std::vector<std::string>{"z", "m"}));
}

}  // namespace
}  // namespace kyt::store
