// The `update` table and its `post` table.
#include <gtest/gtest.h>

#include "kyt-runtime/manifest_test_support.h"

namespace kyt::runtime {
namespace {

using testing::expect_faults;
using testing::kAdapter;
using testing::read_same;

TEST(UpdateSection, ReadsWithDefaults) {
  // No table leaves the optional empty. The next checks compare the optional with a plain Update,
  // so a missing record would count as unequal and not be dereferenced.
  EXPECT_FALSE(read_same(kAdapter).update);
  EXPECT_EQ(read_same("[update]\navenue = \"delegated\"\n" + kAdapter).update,
            Update{.avenue = UpdateAvenue::delegated});
  EXPECT_EQ(read_same("update = [\"gh_release\"]\n" + kAdapter).update,
            Update{.avenue = UpdateAvenue::gh_release});
  // Reading checks types and variant names, not meaning: a repo without a slash, an unbalanced
  // regex and an empty post command all pass, though validate_manifest refuses the blank post
  // command. The unknown `channel` key is skipped. The record is copied out before the temporary
  // manifest goes away at the end of the statement.
  const Update u =
      *read_same("[update]\navenue = { file_pull = {} }\ncommand = \"\"\nrepo = \"noslash\"\n"
                 "path_regex = \"(\"\nasset = \"a.kyt\"\nsigning_key = \"zz\"\nself_verifies = true\n"
                 "uninstall = \"u\"\nmessage = \"# hi\"\ntransport = \"gh\"\nchannel = [1]\n"
                 "[update.post]\ncommand = \"\"\n" +
                 kAdapter)
           .update;
  // The values are positional, so they follow the declaration order of the members in Update; a
  // reordered member would break this line.
  EXPECT_EQ(u, (Update{UpdateAvenue::file_pull, "", "noslash", "(", "a.kyt", "zz", true, "u",
                       "# hi", UpdatePost{"", false}, Transport::gh}));
}

TEST(UpdateSection, WrittenBackWithoutDefaults) {
  const Manifest m = read_same("[update]\navenue = \"gh_release\"\nrepo = \"u/r\"\n" + kAdapter);
  // A missing transport reads as `auto_select`, which the manifest spells `auto`.
  EXPECT_EQ(m.update->transport, Transport::auto_select);
  auto tree = manifest_to_value(m);
  ASSERT_TRUE(tree);
  // `self_verifies` is written even when false, but the default transport is not.
  EXPECT_EQ(tree->as_table().at("update"),
            TomlValue(TomlValue::Table{
                {"avenue", "gh_release"}, {"repo", "u/r"}, {"self_verifies", false}}));
  // Here `auto` is written out in the text, and the last check shows that it is still dropped on
  // writing.
  const Manifest post = read_same(
      "[update]\navenue = \"delegated\"\ncommand = \"c\"\ntransport = \"auto\"\n"
      "[update.post]\ncommand = \"p\"\n" +
      kAdapter);
  tree = manifest_to_value(post);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->as_table().at("update").as_table().at("post"),
            TomlValue(TomlValue::Table{{"command", "p"}, {"self_verifies", false}}));
  EXPECT_FALSE(tree->as_table().at("update").as_table().contains("transport"));
}

TEST(UpdateSection, Faults) {
  const std::string u = "[update]\navenue = \"delegated\"\n";
  expect_faults({
      {"[update]\n" + kAdapter, "missing field `avenue`", 1, 1, "update"},
      {"update = []\n" + kAdapter, "invalid length 0, expected struct Update with 11 elements", 1,
       10, "update"},
      {"update = \"gh_release\"\n" + kAdapter,
       "invalid type: string \"gh_release\", expected struct Update", 1, 10, "update"},
      {"[update]\navenue = \"GH_RELEASE\"\n" + kAdapter,
       "unknown variant `GH_RELEASE`, expected one of `delegated`, `file_pull`, `gh_release`", 2,
       10, "update.avenue"},
      {"[update]\navenue = { gh_release = {}, file_pull = {} }\n" + kAdapter,
       "wanted exactly 1 element, more than 1 element", 2, 10, "update.avenue"},
      {u + "transport = \"HTTPS\"\n" + kAdapter,
       "unknown variant `HTTPS`, expected one of `https`, `gh`, `auto`", 3, 13, "update.transport"},
      {u + "transport = 1\n" + kAdapter, "wanted string or table", 3, 13, "update.transport",
       "invalid type: unit variant, expected string only"},
      {u + "command = [\"a\"]\n" + kAdapter, "invalid type: sequence, expected a string", 3, 11,
       "update.command"},
      {u + "self_verifies = \"true\"\n" + kAdapter,
       "invalid type: string \"true\", expected a boolean", 3, 17, "update.self_verifies"},
      {u + "[update.post]\nself_verifies = true\n" + kAdapter, "missing field `command`", 3, 1,
       "update.post"},
      {u + "post = []\n" + kAdapter, "invalid length 0, expected struct UpdatePost with 2 elements",
       3, 8, "update.post"},
      {u + "post = \"p\"\n" + kAdapter, "invalid type: string \"p\", expected struct UpdatePost", 3,
       8, "update.post"},
      {u + "[update.post]\ncommand = \"c\"\nself_verifies = 1\n" + kAdapter,
       "invalid type: integer `1`, expected a boolean", 5, 17, "update.post.self_verifies"},
  });
}

}  // namespace
}  // namespace kyt::runtime
