#include "kyt-identity/joined_label.h"

#include <gtest/gtest.h>

namespace kyt::store {
namespace {

// The label of this node's own rows, whichever subnet holds one; another
// node's label is never taken for it.
TEST(JoinedLabel, TheLabelOfThisNodesOwnRow) {
  RosterStore roster;
  roster.upsert_member("lab", "other", "their-pc", "", std::nullopt, "1", 0);
  EXPECT_EQ(joined_label(roster, "self"), std::nullopt);
  roster.upsert_member("lab", "self", "", "", std::nullopt, "1", 0);
  EXPECT_EQ(joined_label(roster, "self"), std::nullopt);
  roster.upsert_member("ops", "self", "desk-7", "", std::nullopt, "1", 0);
  EXPECT_EQ(joined_label(roster, "self"), "desk-7");
}

}  // namespace
}  // namespace kyt::store
