// Subnet membership between running daemons: two data homes left by a
// finished pairing (same subnet seed, each other's roster rows) and a third
// that holds no seed, all in this test program's private network namespace
// with only its loopback up.
#include <gtest/gtest.h>

#include <tuple>

#include "kyt-blackbox/daemon_home_test_support.h"

namespace kyt {
namespace {

using daemon::BrokerClient;
using testing::eventually;
using testing::DaemonHome;
using testing::loopback_only;

TEST(MembershipDaemons, MembersDialEachOtherAndAStrangerIsRefused) {
  DaemonHome a("alpha"), b("beta"), c("gamma");  // the first world moves this program into its own namespace
  if (!loopback_only()) GTEST_SKIP() << "no private network namespace here";
  store::SubnetStore shared;
  ASSERT_TRUE(shared.create("home"));
  a.hold(shared);
  b.hold(shared);
  a.start();
  b.start();
  c.start();
  const std::string a_id = a.id(), b_id = b.id();
  a.list_members({a_id, b_id});
  b.list_members({a_id, b_id});

  BrokerClient from_a = a.client();
  auto dialed = from_a.net_dial(b.dial_addr());
  ASSERT_TRUE(dialed) << dialed.error().message << "\n" << a.log() << b.log();
  EXPECT_EQ(dialed->remote_id_hex, b_id);
  EXPECT_TRUE(eventually([&] { return b.conn_count() == 1; })) << b.log();
  EXPECT_EQ(a.conn_count(), 1U);
  // Both sides ran the roster step: each refreshed its own row, named
  // after its machine, before sending it.
  for (auto [home, id, label] : {std::tuple{&a, a_id, "alpha"}, std::tuple{&b, b_id, "beta"}}) {
    const store::RosterStore roster = home->roster();
    const store::RosterEntry* row = roster.find_member("home", id);
    ASSERT_NE(row, nullptr) << label;
    EXPECT_EQ(row->label, label);
  }

  auto refused = c.client().net_dial(b.dial_addr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(b.conn_count(), 1U);
  EXPECT_EQ(c.conn_count(), 0U);
}

}  // namespace
}  // namespace kyt
