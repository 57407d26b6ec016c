// The listener's receive loop: what was queued before it came is printed
// first, oldest first, ahead of any live frame and without waiting for one.
#include "kyt-delivery/listen_relay.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kyt-delivery/agent_delivery.h"
#include "kyt-platform/process_facts.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/sqlite_db.h"
#include "kyt-store/spool.h"
#include "test-support/eventually.h"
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

// Rows another reader claimed when the listener looked are printed once that
// reader has let go of them (it ended holding its claims), within about one
// poll period and with no new write to the spool to wake the listener.
TEST_F(ListenRelayTest, RowsAnotherReaderLetGoOfArePrintedWithoutANewWrite) {
  auto env = kyt.enter();
  const auto perch = store::perch_dir("alpha");
  for (const char* body : {"c1", "c2"}) ASSERT_TRUE(store::Spool::enqueue_default(perch, "x", body));
  // The other reader: a process of its own whose claims on both rows are
  // in the spool, as its claim leaves them.
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(testing::eventually([&] {
    std::ifstream comm("/proc/" + std::to_string(reader) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "sleep";
  }));
  {
    auto db = store::Database::open(perch / "spool.db");
    ASSERT_TRUE(db);
    auto claim = db->prepare("INSERT INTO spool_claims (msg_id, pid, start) SELECT id, ?1, ?2 FROM messages");
    ASSERT_TRUE(claim);
    ASSERT_TRUE(claim->bind(1, static_cast<std::int64_t>(reader)));
    ASSERT_TRUE(claim->bind(2, static_cast<std::int64_t>(platform::process_start_ticks(reader).value_or(0))));
    ASSERT_TRUE(claim->run());
    ASSERT_EQ(db->changes(), 2);
  }

  auto handle = open_listen_handle("alpha", perch, 50ms);
  ASSERT_TRUE(handle) << handle.error();
  std::mutex mutex;
  std::vector<std::string> printed;
  ListenRelay relay(*handle, [&](std::string_view, std::string_view body) {
    std::lock_guard lock(mutex);
    printed.emplace_back(body);
    return true;
  });
  relay.round();  // the rows are claimed elsewhere: nothing to print yet
  EXPECT_TRUE(printed.empty());

  ::kill(reader, SIGKILL);  // the reader ends, its claims with it
  ASSERT_EQ(::waitpid(reader, nullptr, 0), reader);
  std::atomic<bool> stop = false;
  std::thread rounds([&] {
    while (!stop) relay.round();
  });
  const bool shown = testing::eventually([&] {
    std::lock_guard lock(mutex);
    return printed.size() == 2;
  });
  stop = true;
  // A frame ends a round that waits with no limit.
  (void)deliver("alpha", {"x", "wake"}, {.registry_dir = store::ulkery_dir()});
  rounds.join();
  EXPECT_TRUE(shown);
  ASSERT_GE(printed.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(printed.begin(), printed.begin() + 2), (std::vector<std::string>{"c1", "c2"}));
}

}  // namespace
}  // namespace kyt::daemon
