// `kyt endpoint run` after a spawn the broker accepted but never lists as a
// session: the command gives up waiting instead of attaching. The broker is
// scripted (seed socket answering the probe, every broker connection served
// by the script), so the missing session is certain, not a race with a
// program that ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "kyt-blackbox/scripted_broker_loop_test_support.h"
#include "kyt-blackbox/scripted_daemon_test_support.h"
#include "kyt-ipc/broker_fake.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-proto/ipc_socket_names.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt {
namespace {

using daemon::testing::Answer;
using testing::ScriptedBrokerLoop;

class EndpointRunWait : public testing::KytTest {
 protected:
  void SetUp() override {
    names_ = proto::socket_names_for(kyt.kyt_home());
    ASSERT_TRUE(platform::ensure_private_runtime_dir(socket_dir(), getuid()));
    src_.write("waiter/manifest.toml",
               "[adapter]\nname = \"waiter\"\nkind = \"harness\"\nversion = \"1.0\"\nmin_kyt_core_version = "
               "\"0.1\"\n\n[session.self]\ncommand = \"sleep 60\"\n");
    auto added = kyt.run({"adapter", "add", (src_ / "waiter").string()});
    ASSERT_TRUE(added.exited_with(0)) << added.describe();
  }
  std::filesystem::path socket_dir() const { return kyt.runtime_dir() / "kyt"; }

  proto::SocketNames names_;
  testing::TempDir src_;
};

TEST_F(EndpointRunWait, NoListedSessionEndsWithTheTimeoutLine) {
  const std::string timeout =
      "ENDPOINT_RUN_SESSION_TIMEOUT:ep1: no attachable broker session within 25s — not attaching (check `kyt "
      "endpoint list`; retry with `kyt rc ep1`)\n";
  struct Case {
    const char* name;
    bool drop_after_spawn;  // the broker goes away once the spawn is answered
  };
  for (const Case c : {Case{"broker gone", true}, Case{"never listed", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(kyt.kyt_home() / "ulkery");
    std::atomic<bool> spawned{false};
    std::atomic<int> asked_after_spawn{0};
    testing::FakeSeed seed(socket_dir(), names_.seed);
    ScriptedBrokerLoop broker(socket_dir(), names_.broker, [&](const proto::Envelope& request) -> Answer {
      if (request.kind == "spawn") {
        spawned = true;
        // A program that runs: this test's own process.
        return {{proto::record_envelope("spawned", proto::Spawned{7, static_cast<std::uint32_t>(::getpid())})}};
      }
      if (request.kind == "sessions") {
        if (spawned) ++asked_after_spawn;
        if (spawned && c.drop_after_spawn) return {{}, true};
        return {{proto::record_envelope("sessions-reply", proto::SessionsReply{})}};
      }
      return {{proto::record_envelope("error", proto::ErrorEvent{"unexpected " + request.kind})}};
    });
    auto r = kyt.run({"endpoint", "run", "--adapter", "waiter", "--id", "ep1"}, {{"NO_COLOR", "1"}});
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_NE(r.err.find("ENDPOINT_RUN:ep1 adapter=waiter session="), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" pid=" + std::to_string(::getpid()) + "\n" + timeout), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(timeout)) << r.err;
    // Asked once and given up, or asked every time the wait allows.
    EXPECT_EQ(asked_after_spawn.load(), c.drop_after_spawn ? 1 : 166);
  }
}

}  // namespace
}  // namespace kyt
