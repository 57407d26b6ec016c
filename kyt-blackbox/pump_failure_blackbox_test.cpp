// The peer pump between two data homes with running daemons while one of
// its tasks keeps failing on one node: the pump drops the peer and asks for
// it again after each failure, and neither node is left holding a new
// connection (and its serving thread) for every try.
#include <gtest/gtest.h>

#include "kyt-blackbox/daemon_home_test_support.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::DaemonHome;
using testing::eventually;

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PumpFailures, ATaskThatKeepsFailingLeavesNoConnectionsBehindOnEitherNode) {
  DaemonHome a{"alpha"}, b{"beta"};  // the first one moves this program into its own namespace
  if (!testing::loopback_only()) GTEST_SKIP() << "no private network namespace here";
  store::SubnetStore shared;
  ASSERT_TRUE(shared.create("home"));
  for (DaemonHome* h : {&a, &b}) {
    h->configure(R"({"relay":"disabled","registry_pump_period_ms":400,"notif_pump_period_ms":400})");
    h->hold(shared);
  }
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  const std::string a_id = a.id(), b_id = b.id();
  a.list_members({a_id, b_id});
  b.list_members({a_id, b_id});
  a.remember_address_of(b);
  b.remember_address_of(a);
  ASSERT_TRUE(eventually([&] { return a.conn_count() >= 1 && b.conn_count() >= 1; }, std::chrono::seconds(30)))
      << a.log() << b.log();

  // A's notification store cannot be opened: every notification exchange
  // of A's pump fails, so A drops B after each and asks for it again.
  // A's brain may create the file again between its removal and the
  // folder's making: tried until the folder stands.
  const fs::path notifs = a.identity() / "notifs.db";
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(notifs.string() + suffix, ec);
    fs::create_directories(notifs, ec);
    return fs::is_directory(notifs, ec);
  }));
  const std::string failure = "PUMP_PEER_FAIL:" + b_id + ":";
  ASSERT_TRUE(eventually([&] { return occurrences(a.log(), failure) >= 4; }, std::chrono::seconds(60))) << a.log();

  // The two pumps may each have made one connection; a try makes none.
  EXPECT_LE(a.conn_count(), 2u) << a.log();
  EXPECT_LE(b.conn_count(), 2u) << b.log();
}

}  // namespace
}  // namespace kyt
