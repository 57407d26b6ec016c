// The `hints` list and the `env` entries.
#include <gtest/gtest.h>

#include "kyt-runtime/manifest_test_support.h"

namespace kyt::runtime {
namespace {

using testing::expect_faults;
using testing::kAdapter;
using testing::read_same;

// Checks how hint lists and environment entries are read from manifest text, first with accepted
// input and then with the message, position and key path of faults. `kAdapter` supplies the
// required adapter section and leaves that table open, so a top-level key such as `hints = []` has
// to come before it, while a new table header may also follow it.
TEST(HintsSection, Reads) {
  EXPECT_TRUE(read_same(kAdapter).hints.empty());
  EXPECT_TRUE(read_same("hints = []\n" + kAdapter).hints.empty());
  const Manifest m = read_same(
      "hints = [{ text = \"inline\" }]\n" + kAdapter);
  EXPECT_EQ(m.hints, (std::vector<Hint>{{{}, "inline", false}}));
  // Hints keep the order of the text (c, a, b) and are not sorted. The unknown key `other` is
  // ignored, and the unbalanced "(" passes although `regex` is true, because reading does not
  // check the pattern.
  const Manifest three = read_same(kAdapter +
                                   "[[hints]]\ntext = \"c\"\nkeywords = [\"(\"]\nregex = true\n"
                                   "[[hints]]\ntext = \"a\"\n[[hints]]\ntext = \"b\"\nother = 1\n");
  ASSERT_EQ(three.hints.size(), 3u);
  EXPECT_EQ(three.hints[0], (Hint{{"("}, "c", true}));
  EXPECT_EQ(three.hints[1].text, "a");
  EXPECT_EQ(three.hints[2].text, "b");
  // A hint may also be an array in the order of its keys: `["k"]` becomes the keywords, "t" the
  // text, and the left-out third element keeps `regex` false.
  EXPECT_EQ(read_same("hints = [[[\"k\"], \"t\"]]\n" + kAdapter).hints,
            (std::vector<Hint>{{{"k"}, "t", false}}));
  auto tree = manifest_to_value(read_same("hints = [{ text = \"t\" }]\n" + kAdapter));
  ASSERT_TRUE(tree);
  // Writing back leaves out the empty keywords but does write `regex`, even though it holds its
  // default.
  EXPECT_EQ(tree->as_table().at("hints"),
            TomlValue(TomlValue::Array{TomlValue::Table{{"text", "t"}, {"regex", false}}}));
}

TEST(HintsSection, Faults) {
  // A missing field is reported at the table header, a wrong type at the value. In the array form
  // the required text has index 1, so both `[]` and `[["k"]]` give "invalid length 1".
  expect_faults({
      {kAdapter + "[[hints]]\nkeywords = [\"k\"]\n", "missing field `text`", 5, 1, "hints"},
      {"[hints]\ntext = \"t\"\n" + kAdapter, "invalid type: map, expected a sequence", 1, 1,
       "hints"},
      {"hints = [1]\n" + kAdapter, "invalid type: integer `1`, expected struct Hint", 1, 10,
       "hints"},
      {"hints = [[[\"k\"]]]\n" + kAdapter, "invalid length 1, expected struct Hint with 3 elements",
       1, 10, "hints"},
      {"hints = [[]]\n" + kAdapter, "invalid length 1, expected struct Hint with 3 elements", 1, 10,
       "hints"},
      {kAdapter + "[[hints]]\ntext = \"t\"\nregex = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean", 7, 9, "hints.regex"},
      {kAdapter + "[[hints]]\ntext = \"t\"\nkeywords = \"k\"\n",
       "invalid type: string \"k\", expected a sequence", 7, 12, "hints.keywords"},
  });
}

TEST(EnvSection, Reads) {
  // `Path` and `PATH` are separate entries. EMPTY gives its direction in the table form of a
  // choice, and BRACES has an unclosed brace that is kept as plain text.
  const Manifest m = read_same(
      "[env.Path]\ndirection = \"read\"\nvalue = \"~/work\"\n"
      "[env.PATH]\ndirection = \"inject\"\nchannel = \"anything\"\n"
      "[env.EMPTY]\ndirection = { read = {} }\nvalue = \"\"\nextra = [1]\n"
      "[env.BRACES]\ndirection = \"inject\"\nvalue = \"{not_a_key\"\n" +
      kAdapter);
  std::vector<std::string> names;
  for (const auto& [name, var] : m.env) names.push_back(name);
  // The map sorts by byte value, so upper case comes first: "PATH" precedes "Path" because 'A' is
  // less than 'a'.
  EXPECT_EQ(names, (std::vector<std::string>{"BRACES", "EMPTY", "PATH", "Path"}));
  EXPECT_EQ(m.env.at("PATH"), (EnvVar{EnvDirection::inject, std::nullopt, "anything"}));
  EXPECT_EQ(m.env.at("Path"), (EnvVar{EnvDirection::read, "~/work", std::nullopt}));
  // An empty string still counts as present; a missing value would be nullopt and fail this
  // comparison.
  EXPECT_EQ(m.env.at("EMPTY").value, "");
  EXPECT_EQ(m.env.at("BRACES").value, "{not_a_key");
  EXPECT_TRUE(read_same("[env]\n" + kAdapter).env.empty());
  EXPECT_EQ(read_same("env = { X = [\"read\", \"v\"] }\n" + kAdapter).env.at("X"),
            (EnvVar{EnvDirection::read, "v"}));
}

TEST(EnvSection, Faults) {
  // Variant names match by exact case, so `Inject` is refused. An empty array fails at length 0
  // here, since the required `direction` is the first element.
  expect_faults({
      {"[env.X]\nvalue = \"v\"\n" + kAdapter, "missing field `direction`", 1, 1, "env.X"},
      {"[env.X]\ndirection = \"write\"\n" + kAdapter,
       "unknown variant `write`, expected `inject` or `read`", 2, 13, "env.X.direction"},
      {"[env.X]\ndirection = \"Inject\"\n" + kAdapter,
       "unknown variant `Inject`, expected `inject` or `read`", 2, 13, "env.X.direction"},
      {"[[env]]\ndirection = \"read\"\n" + kAdapter, "invalid type: sequence, expected a map", 1,
       1, "env"},
      {"env = { X = \"read\" }\n" + kAdapter,
       "invalid type: string \"read\", expected struct EnvVar", 1, 13, "env.X"},
      {"env = { X = [] }\n" + kAdapter,
       "invalid length 0, expected struct EnvVar with 3 elements", 1, 13, "env.X"},
      {"[env.X]\ndirection = \"read\"\nchannel = 1\n" + kAdapter,
       "invalid type: integer `1`, expected a string", 3, 11, "env.X.channel"},
  });
}

}  // namespace
}  // namespace kyt::runtime
