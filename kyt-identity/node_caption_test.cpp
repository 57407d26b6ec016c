#include "kyt-identity/node_caption.h"

#include <gtest/gtest.h>

#include "kyt-identity/node_key_file.h"
#include "kyt-identity/roster_store.h"
#include "kyt-store/computer_name.h"
#include "test-support/kyt_env.h"

namespace kyt::store {
namespace {

TEST(NodeCaption, NameAndShortIdOrWhatIsKnown) {
  const std::string id = "0123456789abcdef";
  EXPECT_EQ(node_caption("alpha", id), "alpha (01234567\u2026)");
  EXPECT_EQ(node_caption(std::nullopt, id), "01234567\u2026");
  EXPECT_EQ(node_caption("alpha", std::nullopt), "this node");
  EXPECT_EQ(node_caption(std::nullopt, std::nullopt), "this node");
}

// A node that drives or took over a session is named by the label this node
// knows for it: a roster member's, this node's own computer name, or none.
TEST(NodeForPeople, LabelWhereKnownElseAsGiven) {
  testing::KytEnv env;
  auto in_env = env.enter();
  const std::string member(64, 'b');
  const std::string stranger(64, 'c');
  RosterStore roster;
  roster.upsert_member("lab", member, "beta\x1b[2J", "m1", std::nullopt, "1", 1);
  ASSERT_TRUE(roster.save());
  EXPECT_EQ(node_for_people(member), "beta[2J (bbbbbbbb\u2026)");
  EXPECT_EQ(node_for_people(stranger), stranger);
  EXPECT_EQ(node_for_people("node-x\x07"), "node-x");
  const auto own = local_node_id_hex();
  if (own) {
    EXPECT_EQ(node_for_people(*own), node_caption(computer_name(), own));
  }
}

}  // namespace
}  // namespace kyt::store
