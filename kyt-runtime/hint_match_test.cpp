/*
 * Checks which keyword match_hint returns for plain keywords and for patterns.
 */
#include "kyt-runtime/hint_match.h"

#include <gtest/gtest.h>

namespace kyt::runtime {
namespace {

TEST(MatchHint, PlainKeywordsMatchLowerCasedSubstrings) {
  const Hint deploy{{"Deploy"}, "t", false};
  EXPECT_EQ(match_hint(deploy, "please DEPLOY now"), "Deploy");
  EXPECT_EQ(match_hint(deploy, "redeployment"), "Deploy");
  EXPECT_EQ(match_hint(deploy, "ship it"), std::nullopt);
  // Lower-casing has to reach beyond ASCII for this to match.
  EXPECT_EQ(match_hint(Hint{{"ÄRGER"}, "t", false}, "kein ärger hier"), "ÄRGER");
  // An empty keyword is found even in an empty message; the result is an empty string, not
  // nullopt.
  EXPECT_EQ(match_hint(Hint{{"", "x"}, "t", false}, ""), "");
  EXPECT_EQ(match_hint(Hint{{}, "t", false}, "anything"), std::nullopt);
}

TEST(MatchHint, PatternsSearchTheMessageAsGiven) {
  // "(" does not compile, so it is skipped, although the message contains that character.
  EXPECT_EQ(match_hint(Hint{{"("}, "t", true}, "a (b"), std::nullopt);
  EXPECT_EQ(match_hint(Hint{{"(", "fix"}, "t", true}, "a fix"), "fix");
  EXPECT_EQ(match_hint(Hint{{"Fix"}, "t", true}, "a fix"), std::nullopt);
  EXPECT_EQ(match_hint(Hint{{"(?i)Fix"}, "t", true}, "a fix"), "(?i)Fix");
  EXPECT_EQ(match_hint(Hint{{"^de(ploy|liver)s?$"}, "t", true}, "delivers"), "^de(ploy|liver)s?$");
  // "a" wins by coming first in the list, though "b" is earlier in the message.
  EXPECT_EQ(match_hint(Hint{{"a", "b"}, "t", true}, "b a"), "a");
}

}  // namespace
}  // namespace kyt::runtime
