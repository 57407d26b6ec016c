// The drive and tunnel hubs as a running daemon serves them, over their
// real sockets.
#include <gtest/gtest.h>

#include <thread>

#include "kyt-ipc/drive_hub_client.h"
#include "kyt-ipc/tunnel_hub_client.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_hub_records.h"
#include "kyt-proto/ipc_socket_names.h"
#include "test-support/kyt_env.h"

namespace kyt {
namespace {

class ShellHubsDaemon : public testing::KytTest {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    (void)kyt.run({"daemon", "stop", "--force"});
    const std::string pid_text = testing::read_file(kyt.kyt_home() / "daemon.pid");
    if (!pid_text.empty()) platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(pid_text)));
  }
  void start() {
    // Both address families off: the broker runs net-less, so the tunnel
    // hub has no streams to offer.
    auto r = kyt.run({"daemon", "start"},
                     {{"KYT_FORCE_LAUNCH_RUNG", "injob"}, {"KYT_DISABLE_IPV4", "1"}, {"KYT_DISABLE_IPV6", "1"}});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  daemon::SocketAddr drive() const {
    return {kyt.runtime_dir() / "kyt", proto::socket_names_for(kyt.kyt_home()).drive};
  }
  daemon::SocketAddr tunnel() const {
    return {kyt.runtime_dir() / "kyt", proto::socket_names_for(kyt.kyt_home()).tunnel};
  }
  // Polls for the parked frame: the write is not answered.
  std::optional<std::string> take_when_parked(std::string_view token) {
    for (int i = 0; i < 200; ++i) {
      auto got = daemon::drive_hub_take(drive(), "ana", "build", token);
      if (!got) return "<" + got.error().message + ">";
      if (*got) return *got;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
  }
};

TEST_F(ShellHubsDaemon, ServesBothHubsAndForgetsEverythingOnRestart) {
  ASSERT_TRUE(daemon::drive_hub_write(drive(), "ana", "build", "tok", "frame one"));
  EXPECT_EQ(take_when_parked("tok"), "frame one");

  // A broker without a network host: the tunnel hub says so.
  auto ensured = daemon::tunnel_hub_ensure(tunnel(), "ana", "build", "tok");
  ASSERT_TRUE(ensured) << ensured.error().message;
  ASSERT_FALSE(*ensured);
  EXPECT_EQ(ensured->error().message, "net disabled");
  auto received = daemon::tunnel_hub_recv(tunnel(), 1);
  ASSERT_TRUE(received) << received.error().message;
  EXPECT_EQ(received->bytes, "");
  EXPECT_FALSE(received->finished);

  // A frame parked before a restart is gone after it. The take on the same
  // connection is answered only once the write before it was handled.
  {
    auto conn = drive().connect_ipc();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(proto::write_ipc_frame(
        *conn, proto::record_envelope("drive_write", proto::DriveWriteReq{"ana", "build", "tok", "frame two"})));
    ASSERT_TRUE(proto::write_ipc_frame(*conn,
                                       proto::record_envelope("drive_take", proto::DriveTakeReq{"ana", "x", "tok"})));
    ASSERT_TRUE(proto::read_ipc_frame(*conn));
  }
  auto stopped = kyt.run({"daemon", "stop"});
  ASSERT_TRUE(stopped.exited_with(0)) << stopped.describe();
  start();
  auto after = daemon::drive_hub_take(drive(), "ana", "build", "tok");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, std::nullopt);
}

// A command that starts the daemon calls its hubs straight away: each hub
// takes connections by the time the start is answered.
TEST_F(ShellHubsDaemon, EveryHubTakesConnectionsOnceTheStartIsAnswered) {
  const proto::SocketNames names = proto::socket_names_for(kyt.kyt_home());
  for (int round = 0; round < 10; ++round) {
    for (const std::string& name : {names.digest, names.drive, names.tunnel}) {
      auto conn = daemon::SocketAddr(kyt.runtime_dir() / "kyt", name).connect();
      EXPECT_TRUE(conn) << "round " << round << ": " << name << ": " << conn.error().message();
    }
    auto stopped = kyt.run({"daemon", "stop"});
    ASSERT_TRUE(stopped.exited_with(0)) << stopped.describe();
    start();
  }
}

}  // namespace
}  // namespace kyt
