/*
 * Checks on a small table of cases that order_by_preference puts preferred names first in
 * preference order, drops repeats and preferences that are no candidate, and tells "A" from "a".
 */
#include <gtest/gtest.h>

#include "kyt/cmd_endpoint_run.h"

namespace kyt::cli {
namespace {

using Names = std::vector<std::string>;

TEST(OrderByPreference, PreferredFirstEachNameOnce) {
  struct Case {
    Names candidates, preferences, want;
  };
  for (const Case& c : std::vector<Case>{
           {{"b", "a", "c"}, {"c", "x", "c", "a"}, {"c", "a", "b"}},
           {{"b", "b", "a"}, {}, {"b", "a"}},
           {{}, {"a"}, {}},
           {{"A", "a"}, {"a"}, {"a", "A"}},
       }) {
    EXPECT_EQ(order_by_preference(c.candidates, c.preferences), c.want);
  }
}

}  // namespace
}  // namespace kyt::cli
