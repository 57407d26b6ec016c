// The listener's receive loop: what was queued before it came is printed
// first, oldest first, ahead of any live frame and without waiting for one.
#include "kyt-delivery/listen_relay.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kyt-delivery/agent_delivery.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/spool.h"
#include "test-support/kyt_env.h"

namespace kyt::daemon {
namespace {

using namespace std::chrono_literals;

class ListenRelayTest : public kyt::testing::KytTest {};

TEST_F(ListenRelayTest, TheFirstRoundPrintsTheQueuedBacklogBeforeALiveFrame) {
  auto env = kyt.enter();
  const auto perch = store::perch_dir("alpha");
  for (const char* body : {"q1", "q2", "q3"}) ASSERT_TRUE(store::Spool::enqueue_default(perch, "x", body));
  auto handle = open_listen_handle("alpha", perch, 50ms);
  ASSERT_TRUE(handle) << handle.error();

  std::vector<std::string> printed;
  ListenRelay relay(*handle, [&](std::string_view, std::string_view body) {
    printed.emplace_back(body);
    return true;
  });
  // A live frame is waiting on the listener when the first round starts.
  std::thread sender([] { (void)deliver("alpha", {"x", "live"}, {.registry_dir = store::ulkery_dir()}); });
  relay.round();
  sender.join();
  EXPECT_EQ(printed, (std::vector<std::string>{"q1", "q2", "q3", "live"}));
  auto rows = store::Spool::audit_rows(perch);
  ASSERT_TRUE(rows);
  ASSERT_GE(rows->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE((*rows)[i].delivered) << (*rows)[i].id;
}

}  // namespace
}  // namespace kyt::daemon
