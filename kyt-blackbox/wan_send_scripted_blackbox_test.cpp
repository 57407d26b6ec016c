// `kyt send` toward another node with a scripted daemon: the seed socket
// answers its probe and the broker socket plays the far node, so every
// answer of the receiving node can be given and its outcome line checked on
// the real binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "kyt-blackbox/scripted_daemon_test_support.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-remote/scripted_node_fake.h"
#include "test-support/kyt_env.h"

namespace kyt {
namespace {

const std::string kFarNode(64, 'b');

class WanSendScripted : public testing::KytTest {
 protected:
  void SetUp() override {
    auto scope = kyt.enter();
    proto::Instance far;
    far.node = kFarNode;
    far.epoch = 1;
    proto::SubnetRegistry registry;
    registry.by_id["bob"] = {far};
    std::filesystem::create_directories(store::registry_snapshot_dir());
    std::ofstream(store::registry_snapshot_dir() / "home.json") << proto::subnet_registry_text(registry);
    names_ = proto::socket_names_for(kyt.kyt_home());
    ASSERT_TRUE(platform::ensure_private_runtime_dir(socket_dir(), getuid()));
  }
  std::filesystem::path socket_dir() const { return kyt.runtime_dir() / "kyt"; }

  proto::SocketNames names_;
};

TEST_F(WanSendScripted, EveryAnswerOfTheFarNodeHasItsLine) {
  struct Case {
    std::vector<std::string> chunks;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"{\"outcome\":\"delivered\"}\n"}, 0, "SENT(WAN):bob@" + kFarNode + "\n"},
      {{"{\"outcome\":\"spooled\"}\n"}, 0, "SENT(WAN):bob@" + kFarNode + " (spooled)\n"},
      {{"{\"outcome\":\"duplicate\"}\n"}, 0, "SENT(WAN):bob@" + kFarNode + " (duplicate)\n"},
      {{"{\"outcome\":\"refused\"}\n"},
       1,
       "WAN_REFUSED:bob@" + kFarNode + " — the receiver denied the message (access gate)\n"},
      {{"{\"outcome\":\"no_perch\"}\n"},
       1,
       "WAN_NO_PERCH:bob — no perch on " + kFarNode + " (stale route? the endpoint may have moved or stopped)\n"},
      {{},
       1,
       "WAN_UNCONFIRMED:bob@" + kFarNode +
           " — delivery not confirmed (peer did not ack; it may be offline or on an old version)\n"},
  };
  testing::FakeSeed seed(socket_dir(), names_.seed);
  for (const Case& c : cases) {
    remote::testing::NodeScript script;
    script.chunks = c.chunks;
    remote::testing::ScriptedNode node(script, socket_dir(), names_.broker);
    auto r = kyt.run({"send", "bob", "--from", "carol"}, {}, "hi");
    EXPECT_TRUE(r.exited_with(c.exit_code)) << r.describe();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(node.sent_text().find("\"target\":\"bob\",\"from\":\"carol\",\"body\":\"hi\""), std::string::npos)
        << node.sent_text();
  }
}

// A target that already names its node shows that node once.
TEST_F(WanSendScripted, ATargetNamingItsNodeShowsTheNodeOnce) {
  testing::FakeSeed seed(socket_dir(), names_.seed);
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"{\"outcome\":\"delivered\"}\n"}, "SENT(WAN):bob@" + kFarNode + "\n"},
      {{"{\"outcome\":\"spooled\"}\n"}, "SENT(WAN):bob@" + kFarNode + " (spooled)\n"},
      {{"{\"outcome\":\"refused\"}\n"},
       "WAN_REFUSED:bob@" + kFarNode + " — the receiver denied the message (access gate)\n"},
      {{},
       "WAN_UNCONFIRMED:bob@" + kFarNode +
           " — delivery not confirmed (peer did not ack; it may be offline or on an old version)\n"},
  };
  for (const auto& [chunks, err] : cases) {
    remote::testing::NodeScript script;
    script.chunks = chunks;
    remote::testing::ScriptedNode node(script, socket_dir(), names_.broker);
    auto r = kyt.run({"send", "bob@" + kFarNode, "--from", "carol"}, {}, "hi");
    EXPECT_EQ(r.err, err) << r.describe();
  }
}

// The daemon failing once the message is written (killed, or the far
// node's connection lost) may leave it delivered: the line says unconfirmed,
// never failed, so a caller that retries relies on the far node's
// de-duplication instead of thinking nothing arrived.
TEST_F(WanSendScripted, AFailureAfterTheMessageWasWrittenIsUnconfirmed) {
  testing::FakeSeed seed(socket_dir(), names_.seed);
  remote::testing::NodeScript lost;
  lost.error_event = "peer connection lost";
  remote::testing::NodeScript killed;
  killed.hang_up = true;
  for (const remote::testing::NodeScript& script : {lost, killed}) {
    remote::testing::ScriptedNode node(script, socket_dir(), names_.broker);
    auto r = kyt.run({"send", "bob", "--from", "carol"}, {}, "hi");
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err, "WAN_UNCONFIRMED:bob@" + kFarNode +
                         " — delivery not confirmed (peer did not ack; it may be offline or on an old version)\n");
    EXPECT_NE(node.sent_text().find("\"body\":\"hi\""), std::string::npos) << node.sent_text();
  }
}

TEST_F(WanSendScripted, ABrokerErrorIsAFailureLine) {
  testing::FakeSeed seed(socket_dir(), names_.seed);
  remote::testing::NodeScript script;
  script.open_errors = {"no such conn 7"};
  remote::testing::ScriptedNode node(script, socket_dir(), names_.broker);
  auto r = kyt.run({"send", "bob", "--from", "carol"}, {}, "hi");
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err, "WAN_FAIL:bob — no such conn 7\n");
}

}  // namespace
}  // namespace kyt
