// `kyt endpoint suspend` and `wake` for endpoints of other nodes, on the
// real binary: where the registry snapshots place an endpoint decides the
// outcome, and an edge that has to travel goes to a scripted far node
// (seed socket answering the probe, broker socket playing the peer).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kyt-blackbox/endpoint_test_support.h"
#include "kyt-blackbox/scripted_daemon_test_support.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-proto/node_key.h"
#include "kyt-remote/scripted_node_fake.h"
#include "test-support/kyt_env.h"

namespace kyt {
namespace {

using proto::InstanceStatus;
using testing::instance_on;

const std::string kDesk = std::string(8, 'd') + std::string(56, '1');
const std::string kTower = std::string(8, 'e') + std::string(56, '2');
const std::string kLaptopA = std::string(8, 'a') + std::string(56, '3');
const std::string kLaptopB = std::string(8, 'c') + std::string(56, '4');

class EndpointEdges : public testing::KytTest {
 protected:
  void SetUp() override {
    proto::SubnetRegistry home;
    home.by_id["bob"] = {instance_on(kDesk, InstanceStatus::Active, "desk"),
                         instance_on(kTower, InstanceStatus::Dormant, "tower")};
    home.by_id["carol"] = {instance_on(kDesk, InstanceStatus::Suspended, "desk"),
                           instance_on(kTower, InstanceStatus::Offline, "tower")};
    home.by_id["dave"] = {instance_on(kDesk, InstanceStatus::Suspended, "desk")};
    home.by_id["erin"] = {instance_on(kLaptopA, InstanceStatus::Active, "Laptop"),
                          instance_on(kLaptopB, InstanceStatus::Active, "laptop")};
    home.by_id["frank"] = {instance_on(kDesk, InstanceStatus::Offline, "desk")};
    proto::SubnetRegistry lab;
    lab.by_id["carol"] = {instance_on(kTower, InstanceStatus::Suspended, "tower")};
    lab.by_id["dave"] = {instance_on(kTower, InstanceStatus::Active, "tower")};
    testing::write_snapshot(kyt, "home", home);
    testing::write_snapshot(kyt, "lab", lab);
  }
};

TEST_F(EndpointEdges, RegistryDecidesWithoutSendingAnything) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"suspend", "bob"}, 1, "several nodes hold 'bob' \u2014 pick one: bob@desk, bob@tower\n"},
      {{"suspend", "carol"}, 0, "SUSPENDED:carol \u2014 already suspended at desk, tower\n"},
      {{"wake", "dave"}, 0, "WOKE:dave \u2014 already awake at tower\n"},
      {{"wake", "erin"}, 0, "WOKE:erin \u2014 already awake at aaaaaaaa, cccccccc\n"},
      {{"suspend", "frank"}, 1, "NO_ENDPOINT:frank: no instance in any visible subnet\n"},
      {{"wake", "ghost"}, 1, "NO_ENDPOINT:ghost: no instance in any visible subnet\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"endpoint"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = kyt.run(argv);
    EXPECT_TRUE(r.exited_with(c.exit_code)) << r.describe();
    EXPECT_EQ(r.err, c.err);
  }
  // No daemon was needed for any of them.
  EXPECT_FALSE(std::filesystem::exists(kyt.kyt_home() / "daemon.pid"));
}

class EndpointEdgesScripted : public testing::KytTest {
 protected:
  void SetUp() override {
    // A node id the broker road can dial: a real public key.
    desk = proto::key_to_hex(proto::generate_signing_key().verifying_key().bytes());
    proto::SubnetRegistry home;
    home.by_id["bob"] = {instance_on(desk, InstanceStatus::Active, "desk")};
    home.by_id["twin"] = {instance_on(kLaptopA, InstanceStatus::Active, "twins"),
                          instance_on(kLaptopB, InstanceStatus::Active, "twins")};
    testing::write_snapshot(kyt, "home", home);
    names_ = proto::socket_names_for(kyt.kyt_home());
    ASSERT_TRUE(platform::ensure_private_runtime_dir(socket_dir(), getuid()));
  }
  std::filesystem::path socket_dir() const { return kyt.runtime_dir() / "kyt"; }
  // `kyt endpoint <args>` with a far node answering `chunks`; with `sent`,
  // what the command sent to it (it must have connected).
  testing::ProcessResult with_peer(const std::vector<std::string>& chunks, const std::vector<std::string>& args,
                                   std::string* sent = nullptr) {
    testing::FakeSeed seed(socket_dir(), names_.seed);
    remote::testing::NodeScript script;
    script.chunks = chunks;
    remote::testing::ScriptedNode node(script, socket_dir(), names_.broker);
    std::vector<std::string> argv{"endpoint"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = kyt.run(argv);
    if (sent) *sent = node.sent_text();
    return r;
  }
  static std::string reply(const std::string& outcome, const std::string& detail) {
    return "{\"kind\":\"reply\",\"outcome\":\"" + outcome + "\",\"detail\":\"" + detail + "\"}\n";
  }

  proto::SocketNames names_;
  std::string desk;
};

TEST_F(EndpointEdgesScripted, EveryAnswerOfThePeerHasItsLine) {
  const std::string at = "bob@desk";
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{reply("edge", "Suspended->Active")}, {"wake", at}, 0,
       "WOKE:bob@desk (Suspended->Active) at " + desk + "\n  note: only its rest intent changed at " + desk +
           ", and no program was started: that machine's daemon resumes a session it hosted, and the endpoint takes "
           "messages once its program listens (`kyt endpoint list` shows it ONLINE)\n"},
      {{reply("no_edge", "")}, {"suspend", at}, 0,
       "NO_EDGE:bob@desk (already in the target state) at " + desk + "\n"},
      {{}, {"suspend", at}, 1,
       "SUSPENDED_REFUSED:bob@desk: " + desk + " closed the stream without a reply (access gate)\n"},
      {{reply("fail", "persist rest state: disk \\u001b[2Jfull")}, {"wake", at}, 1,
       "WOKE_FAIL:bob@desk at " + desk + ": persist rest state: disk [2Jfull\n"},
      // A bare id that only another node holds travels there.
      {{reply("edge", "Active->Suspended")}, {"suspend", "bob"}, 0,
       "SUSPENDED:bob@" + desk + " (Active->Suspended) at " + desk + "\n"},
      {{}, {"wake", "zed@desk"}, 1, "NO_ENDPOINT:zed@desk: no routable remote instance in any visible subnet\n"},
      {{}, {"wake", "twin@Twins"}, 1,
       "AMBIGUOUS:twin@Twins \u2014 '@Twins' matches several nodes \u2014 pick one: twin@aaaaaaaa, "
       "twin@cccccccc\n"},
  };
  for (const Case& c : cases) {
    auto r = with_peer(c.chunks, c.args);
    EXPECT_TRUE(r.exited_with(c.exit_code)) << r.describe();
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(EndpointEdgesScripted, QualifiedTargetNeverTouchesTheLocalPerch) {
  testing::write_perch(kyt, "bob", [](store::InfoJson& i) { i.rest_state = "suspended"; });
  const auto before = testing::read_perch(kyt, "bob");
  std::string sent;
  auto r = with_peer({reply("edge", "Suspended->Active")}, {"wake", "bob@desk"}, &sent);
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_NE(sent.find("\"endpoint\":\"bob\",\"event\":\"wake\""), std::string::npos) << sent;
  EXPECT_EQ(testing::read_perch(kyt, "bob"), before);
}

// This machine's own rows in its snapshots are no other machine's: a stale
// own Suspended row beside the desk's Active one sends the wake to the
// desk (not "already awake"), a stopped endpoint whose only other row is
// this machine's own stays this machine's, and `kyt ready` of an id only
// this machine's row holds names no other machine.
TEST_F(EndpointEdgesScripted, ThisMachinesOwnRowsAreNoOtherMachine) {
  std::string own;
  {
    const auto scope = kyt.enter();
    auto key = store::load_node_key();
    ASSERT_TRUE(key);
    own = proto::key_to_hex(key->verifying_key().bytes());
  }
  proto::SubnetRegistry lab;
  lab.by_id["stale"] = {instance_on(own, InstanceStatus::Suspended, "me"),
                        instance_on(desk, InstanceStatus::Active, "desk")};
  lab.by_id["mine"] = {instance_on(own, InstanceStatus::Active, "me")};
  lab.by_id["rested"] = {instance_on(own, InstanceStatus::Active, "me")};
  testing::write_snapshot(kyt, "lab", lab);

  auto woke = with_peer({reply("edge", "Suspended->Active")}, {"wake", "stale"});
  EXPECT_TRUE(woke.exited_with(0)) << woke.describe();
  EXPECT_TRUE(woke.err.starts_with("WOKE:stale@" + desk + " (Suspended->Active) at " + desk + "\n")) << woke.err;

  testing::write_perch(kyt, "rested");  // stopped here: status offline
  auto stopped = kyt.run({"endpoint", "stop", "rested"});
  EXPECT_TRUE(stopped.exited_with(0)) << stopped.describe();
  EXPECT_EQ(stopped.err, "STOPPED:rested (no ready marker; address unregistered)\n");

  auto ready = kyt.run({"ready", "mine", "--once"});
  EXPECT_TRUE(ready.exited_with(0)) << ready.describe();
  EXPECT_EQ(ready.err, "READY:mine\n");
}

}  // namespace
}  // namespace kyt
