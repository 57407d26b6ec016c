/*
 * Runs a table of inputs, multi-byte UTF-8 among them, through bundle_name_form and compares each
 * result exactly.
 */
#include "kyt-nethost/bundle_name.h"

#include <gtest/gtest.h>

namespace kyt::daemon {
namespace {

TEST(BundleNameForm, OneUnderscorePerCharacterThatIsNoLetterDigitOrHyphen) {
  // The four-byte character before "/.." yields one "_", since its three continuation bytes are
  // skipped: four underscores in all, not seven.
  const std::pair<std::string, std::string> cases[] = {
      {"a.b \xC3\xA9", "a_b__"},
      {"pull:\xC3\xA9", "pull__"},
      {"pull-7", "pull-7"},
      {"AZaz09-", "AZaz09-"},
      {"\xF0\x9F\x98\x80/..", "____"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(bundle_name_form(in), want) << in;
}

}  // namespace
}  // namespace kyt::daemon
