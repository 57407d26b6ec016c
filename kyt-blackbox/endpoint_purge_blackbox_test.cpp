// `kyt endpoint purge` on the real binary: the program it ends is ended for
// good (the record says so before the end goes out, so nothing resumes it),
// and nothing keyed on the id is left behind, not even by a `kyt ready` of
// the endpoint that ran through the purge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/endpoint_test_support.h"
#include "kyt-blackbox/scripted_broker_loop_test_support.h"
#include "kyt-blackbox/scripted_daemon_test_support.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-store/endpoint_turn.h"
#include "kyt-store/perch_store.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/lock_waiters.h"
#include "test-support/run_process.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using daemon::testing::Answer;

class EndpointPurge : public testing::KytTest {
 protected:
  fs::path perch(const std::string& id) const { return kyt.kyt_home() / "ulkery" / id; }
};

// The daemon hosts the endpoint's program (a scripted broker lists its
// session until it is killed): when the kill goes out, the record's rest
// intent already reads suspended, so a wake or a restart of the brain in
// between leaves the endpoint down.
TEST_F(EndpointPurge, TheRecordReadsSuspendedBeforeTheSessionIsEnded) {
  const proto::SocketNames names = proto::socket_names_for(kyt.kyt_home());
  const fs::path sockets = kyt.runtime_dir() / "kyt";
  ASSERT_TRUE(platform::ensure_private_runtime_dir(sockets, getuid()));
  testing::write_perch(kyt, "pq1", [](store::InfoJson& info) { info.rest_state = "active"; });

  std::mutex mutex;
  bool killed = false;
  std::optional<std::string> rest_at_kill = "not killed";
  testing::FakeSeed seed(sockets, names.seed);
  testing::ScriptedBrokerLoop broker(sockets, names.broker, [&](const proto::Envelope& request) -> Answer {
    std::lock_guard lock(mutex);
    if (request.kind == "sessions") {
      proto::SessionsReply reply;
      if (!killed) reply.sessions.push_back(proto::SessionInfo{5, "pq1", 0, std::nullopt, "run-5"});
      return {{proto::record_envelope("sessions-reply", reply)}};
    }
    if (request.kind == "kill") {
      killed = true;
      auto info = store::read_info_json(perch("pq1"));
      rest_at_kill = info ? info->rest_state : std::optional<std::string>("no record");
      return {};
    }
    return {{proto::record_envelope("error", proto::ErrorEvent{"unexpected " + request.kind})}};
  });
  auto r = kyt.run({"endpoint", "purge", "pq1", "--yes"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_NE(r.err.find("SESSION_ENDED:pq1 "), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("PURGED:pq1\n")) << r.err;
  std::lock_guard lock(mutex);
  EXPECT_TRUE(killed);
  EXPECT_EQ(rest_at_kill, std::optional<std::string>("suspended"));
}

// A purge removes the endpoint's own recent-projects list and its lock (the
// shared list stays), and a `kyt ready` of the endpoint running through a
// purge --force ends without bringing the perch back.
TEST_F(EndpointPurge, NothingKeyedOnThePurgedIdRemains) {
  const fs::path lists = kyt.kyt_home() / "recent_home_projects";
  fs::create_directories(lists);
  std::ofstream(lists / "pr1") << "/srv/one\n";
  std::ofstream(lists / ".pr1.lock") << "";
  std::ofstream(lists / "other") << "/srv/two\n";
  std::ofstream(kyt.kyt_home() / "recent_home") << "/srv/one\n";

  cli::test::BackgroundKyt ready(kyt, {"ready", "pr1"}, kyt.root() / "ready");
  ASSERT_TRUE(ready.wait_err("READY:pr1\n")) << ready.err();
  auto r = kyt.run({"endpoint", "purge", "pr1", "--yes", "--force"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(r.err.ends_with("PURGED:pr1\n")) << r.err;
  EXPECT_EQ(ready.wait(), 0) << ready.err();
  EXPECT_FALSE(fs::exists(perch("pr1"))) << "the perch came back";
  EXPECT_FALSE(fs::exists(lists / "pr1"));
  EXPECT_FALSE(fs::exists(lists / ".pr1.lock"));
  EXPECT_TRUE(fs::exists(lists / "other"));
  EXPECT_TRUE(fs::exists(kyt.kyt_home() / "recent_home"));
}

// A send that meets a purge of its target stores wholly before the purge's
// removal or finds no perch after it: held at the id's turn while the purge
// removes the perch, it stores nothing, says no success, and makes nothing
// of the id again (no folder, no marker, no spool).
TEST_F(EndpointPurge, ASendHeldByAPurgeFindsNoPerchAndMakesNothingAgain) {
  testing::write_perch(kyt, "pr2");
  std::optional<platform::FileLock> turn;
  {
    auto scope = kyt.enter();
    auto taken = store::take_endpoint_turn("pr2");
    ASSERT_TRUE(taken) << taken.error().message();
    turn.emplace(std::move(*taken));
  }
  const fs::path body = kyt.root() / "body.txt";
  std::ofstream(body) << "late";
  cli::test::BackgroundKyt send(kyt, {"send", "pr2", "--from", "x1"}, kyt.root() / "send", body);
  ASSERT_TRUE(testing::eventually([&] { return testing::someone_waits_on(turn->path()); })) << send.err();
  // What the purge does in the id's turn.
  fs::remove_all(perch("pr2"));
  turn->release();
  EXPECT_NE(send.wait(), 0) << send.err();
  EXPECT_EQ(send.err().find("QUEUED"), std::string::npos) << send.err();
  EXPECT_FALSE(fs::exists(perch("pr2"))) << "the send made the perch again";
}

// A listener still running when a plain purge removes its records (its
// record read offline, so the purge did not stop it first) takes nothing
// more and writes nothing of the perch back: it ends saying it was stopped,
// and a message sent after PURGED is stored nowhere here.
TEST_F(EndpointPurge, AListenerRunningThroughAPurgeWritesNothingBack) {
  cli::test::BackgroundKyt ready(kyt, {"ready", "pr3"}, kyt.root() / "ready3");
  ASSERT_TRUE(ready.wait_err("READY:pr3\n")) << ready.err();
  {
    auto scope = kyt.enter();
    ASSERT_TRUE(store::set_info_status(store::perch_dir("pr3"), "offline"));
  }
  auto r = kyt.run({"endpoint", "purge", "pr3", "--yes"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(r.err.ends_with("PURGED:pr3\n")) << r.err;
  auto late = kyt.run({"send", "pr3", "--from", "x1"}, {}, "after the purge");
  EXPECT_FALSE(late.exited_with(0)) << late.describe();
  EXPECT_EQ(ready.wait(), 0) << ready.err();
  EXPECT_NE(ready.err().find("READY_STOPPED:pr3"), std::string::npos) << ready.err();
  EXPECT_EQ(ready.out().find("after the purge"), std::string::npos) << ready.out();
  EXPECT_FALSE(fs::exists(perch("pr3"))) << "the perch came back";
}

}  // namespace
}  // namespace kyt
