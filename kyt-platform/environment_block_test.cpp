/*
 * Runs the merge over a table of lists with one override, then once with two overrides to pin
 * their order and the untouched input.
 */
#include "kyt-platform/environment_block.h"

#include <gtest/gtest.h>

namespace kyt::platform {
namespace {

using List = std::vector<std::string>;

TEST(MergeEnvironmentBlock, Cases) {
  const std::vector<EnvOverride> home = {{"KYT_HOME", "/new"}};
  // The name ends at the first "=", so "KYT_HOME==x" goes, while "KYT_HOMEX=1" stays because whole
  // names are compared, not prefixes.
  const std::vector<std::tuple<const char*, List, List>> cases = {
      {"replaced and moved last", {"PATH=/bin", "KYT_HOME=/old", "TEMP=/tmp"}, {"PATH=/bin", "TEMP=/tmp", "KYT_HOME=/new"}},
      {"every entry of the name goes", {"KYT_HOME=a", "X=1", "KYT_HOME=b"}, {"X=1", "KYT_HOME=/new"}},
      {"names are case-sensitive", {"kyt_home=a", "Kyt_Home=b"}, {"kyt_home=a", "Kyt_Home=b", "KYT_HOME=/new"}},
      {"absent: appended", {"A=1"}, {"A=1", "KYT_HOME=/new"}},
      {"empty list", {}, {"KYT_HOME=/new"}},
      {"entry without '=' is its own name", {"KYT_HOME", "KYT_HOMEX=1", "KYT_HOME==x"}, {"KYT_HOMEX=1", "KYT_HOME=/new"}},
      {"an empty entry ends the list", {"A=1", "", "B=2"}, {"A=1", "KYT_HOME=/new"}},
      {"byte names", {"\xC3\xA9=1", "\xC3\x89=2"}, {"\xC3\xA9=1", "\xC3\x89=2", "KYT_HOME=/new"}},
  };
  for (const auto& [what, in, want] : cases) EXPECT_EQ(merge_environment_block(in, home), want) << what;
  const List in = {"A=1", "B=2"};
  // B comes first: B=2 goes and B=3 is appended, then A=1 goes and A=4 is appended, leaving B
  // before A.
  const std::vector<EnvOverride> two = {{"B", "3"}, {"A", "4"}};
  EXPECT_EQ(merge_environment_block(in, two), (List{"B=3", "A=4"}));
  EXPECT_EQ(in, (List{"A=1", "B=2"}));
}

}  // namespace
}  // namespace kyt::platform
