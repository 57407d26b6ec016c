// The digest hub as a running daemon serves it, over its real socket.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "kyt-ipc/digest_client.h"
#include "kyt-json/json_writer.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_socket_names.h"
#include "test-support/kyt_env.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;

// Each test gets a daemon started as a real process: SetUp starts it, hub() waits for its digest
// socket, and snapshot() turns one request into text that a test can compare whole.
class DigestHubDaemon : public testing::KytTest {
 protected:
  void SetUp() override {
    auto r = kyt.run({"daemon", "start"}, {{"KYT_FORCE_LAUNCH_RUNG", "injob"}});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  void TearDown() override {
    (void)kyt.run({"daemon", "stop", "--force"});
    // Text still in the pid file after the forced stop names a process tree to kill, so no daemon
    // outlives its test. Empty text is skipped, since std::stoul throws on it.
    const std::string pid_text = testing::read_file(kyt.kyt_home() / "daemon.pid");
    if (!pid_text.empty()) platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(pid_text)));
  }
  // The hub starts on its own thread: give it a moment to listen.
  proto::IpcResult<platform::LocalStream> hub() const {
    const auto name = proto::socket_names_for(kyt.kyt_home()).digest;
    auto conn = proto::connect_ipc_in(kyt.runtime_dir() / "kyt", name);
    // Up to 200 retries 25 ms apart, about 5 seconds of waiting; after that the last connection
    // error is returned.
    for (int i = 0; i < 200 && !conn; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      conn = proto::connect_ipc_in(kyt.runtime_dir() / "kyt", name);
    }
    return conn;
  }
  // A failure comes back as its message in angle brackets, so a failed comparison prints the
  // cause.
  std::string snapshot(const std::string& id) {
    auto conn = hub();
    if (!conn) return "<" + conn.error().message + ">";
    auto r = proto::fetch_digest_snapshot_on(std::move(*conn), id, {});
    return r ? json::to_string(json::to_value(*r)) : "<" + r.error().message + ">";
  }
};

TEST_F(DigestHubDaemon, ServesTheDigestOfAnEndpointLog) {
  // With no log yet, the answer is version 0 and no digest.
  EXPECT_EQ(snapshot("scout"), R"({"version":0})");
  const fs::path perch = kyt.kyt_home() / "ulkery" / "scout";
  fs::create_directories(perch);
  // The temporary stream closes at the end of this statement, so both lines are on disk before the
  // next request.
  std::ofstream(perch / "digest.log") << R"({"role":"input","text":"hi","ts":"t1"})" << "\nnot a record\n";
  EXPECT_EQ(snapshot("scout"), R"({"digest":{"turns":[{"input":"hi","entries":[],"partial":true}]},"version":1})");
  EXPECT_EQ(snapshot("../scout"), R"({"version":0})");

  // The unreadable line is reported in the daemon's log.
  std::string log;
  for (int i = 0; i < 100; ++i) {
    log = testing::read_file(kyt.kyt_home() / "logs" / "daemon.stderr.log");
    if (log.find("DIGEST_SKIP:") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The bad record is the second line of the log, hence first_line=2.
  EXPECT_NE(log.find("DIGEST_SKIP:scout dropped=1 first_line=2 reason=not a valid contract record: "),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace kyt
