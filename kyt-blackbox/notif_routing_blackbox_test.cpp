// Where a subnet notice goes when the only live endpoint of its subnet is on
// another machine: that endpoint, as listed there, also one that has not
// been active yet (a fresh `kyt ready`).
#include <gtest/gtest.h>

#include "kyt-blackbox/two_homes_with_bob_test_support.h"

namespace kyt {
namespace {

using NotifRouting = testing::TwoHomesWithBob;

TEST_F(NotifRouting, ANoticeGoesToAFreshListenerOnTheOtherMachine) {
  const auto r = b.run({"subnet", "notify", "look here", "--target", "home", "--from", "carol"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(r.out.starts_with("NOTIF_ROUTED:" + b.id() + ":")) << r.describe() << logs();
  EXPECT_NE(r.out.find(" -> bob@" + a.id() + " (surfaces there via replication)\n"), std::string::npos) << r.out;
  // It surfaces there: the listener prints it.
  EXPECT_TRUE(bob->wait_out("look here")) << bob->out() << logs();
}

}  // namespace
}  // namespace kyt
