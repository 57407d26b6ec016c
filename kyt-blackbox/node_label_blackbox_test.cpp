// The label of a node on the real binary: once the node joined a subnet
// under a label, every command of its data home shows that one, whatever
// COMPUTERNAME the command's environment has (a command through sudo keeps
// none) and whatever the host is called.
#include <gtest/gtest.h>

#include <string>

#include "kyt-identity/node_key_file.h"
#include "kyt-identity/roster_store.h"
#include "kyt-proto/node_key.h"
#include "test-support/kyt_env.h"

namespace kyt {
namespace {

class NodeLabel : public testing::KytTest {};

TEST_F(NodeLabel, EveryCommandShowsTheLabelTheNodeJoinedWith) {
  std::string own;
  {
    const auto scope = kyt.enter();
    auto key = store::load_node_key();
    ASSERT_TRUE(key);
    own = proto::key_to_hex(key->verifying_key().bytes());
    ASSERT_TRUE(store::RosterStore::update([&](store::RosterStore& r) {
      r.upsert_member("lab", own, "desk-7", "", std::nullopt, "1", 0);
      return true;
    }));
  }
  const std::string caption = "This node: desk-7 (" + own.substr(0, 8) + "\u2026)";
  for (const char* computer : {"", "m2x"}) {
    SCOPED_TRACE(computer);
    auto listed = kyt.run({"endpoint", "list"}, {{"NO_COLOR", "1"}, {"COMPUTERNAME", computer}});
    EXPECT_TRUE(listed.exited_with(0)) << listed.describe();
    EXPECT_NE(listed.out.find(caption), std::string::npos) << listed.out;
  }
}

}  // namespace
}  // namespace kyt
