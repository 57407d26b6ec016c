/*
 * Checks both wake paths against temporary perch trees and registry snapshots, with a fake
 * lifecycle and a canned forwarder in the context. The local tests launch real sleep processes and
 * read their pid files, so each launch has to be killed again. The remote tests use the owner
 * "away", which has no perch in the tree, and compare the whole result text. The last test leaves
 * the fixture aside and runs the real broker forwarder against a scripted node.
 */
#include "kyt-shell/shell_wake.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "kyt-ipc/remote_wake_retry.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/node_key.h"
#include "kyt-remote/scripted_node_fake.h"
#include "kyt-shell/shell_files.h"
#include "kyt-shell/shell_test_support.h"
#include "kyt-store/perch_record.h"
#include "test-support/kyt_env.h"

namespace kyt::shell {
namespace {

using testing::PerchTree;
using testing::write_text;

// Records each transition before it fails or succeeds, so refused calls show up too. It changes no
// stored state: an owner written as suspended is still suspended at the next wake.
struct FakeLifecycle : proto::EndpointLifecycle {
  std::vector<std::string> calls;
  std::optional<std::string> fail;
  std::expected<proto::TransitionOutcome, std::string> transition(std::string_view id,
                                                                  const proto::LifecycleEdge& edge) override {
    calls.push_back(std::string(id) + (edge.event == proto::RestEvent::Wake ? ":wake" : ":other"));
    if (fail) return std::unexpected(*fail);
    return proto::TransitionOutcome{true, "Suspended", "Active"};
  }
};

// A freshly generated key gives an id that parses as a dialable endpoint, unlike plain words such
// as "self" or "x".
std::string node_hex() {
  const auto key = proto::generate_signing_key();
  return proto::key_to_hex(key.verifying_key().bytes());
}

// The context is wired once in SetUp; tests then steer it through the fields it points to or
// captures, such as the lifecycle's failure, the forwarder's answer and the spawn command.
class ShellWakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context.lifecycle = &lifecycle;
    context.registry_dir = registry_dir.path();
    context.local_node = "self";
    context.forward = [this](const proto::PeerAddr& target, std::string_view owner) {
      forwarded.push_back(std::string(owner));
      (void)target;
      // Read through the captured fixture at call time, so a test can change the answer between
      // wakes.
      return answer;
    };
    // No broker is offered; the launches in these tests have to succeed without one.
    context.host.broker_socket = [] { return std::expected<std::string, std::string>(std::unexpected("none")); };
    context.host.deliver = [](const std::filesystem::path&, std::string_view, std::string_view) {};
    context.host.clear_hubs = [](std::string_view, std::string_view) {};
    section.spawn = "sleep 300";
  }
  void TearDown() override {
    // Holds an entry for every wake, including forwarded and failed ones; those without a pid file
    // are passed over.
    for (const auto& [owner, name] : launched) {
      if (auto pid = read_pid_file(tree.folder(owner, name), kShellPidFile)) platform::kill_process_tree(pid->pid);
    }
  }
  void add_owner(std::optional<std::string> rest_state) {
    auto info = store::InfoJson::new_record("own", "0", 1, "", "agent");
    info.rest_state = std::move(rest_state);
    tree.add_owner("own", info.serialize());
    name = tree.add_shell("own", "box");
  }
  std::expected<std::string, ShellLinkError> wake(std::string_view owner = "own") {
    // Noted before the wake, so that TearDown finds the process even if an assertion ends the test
    // right after the launch.
    launched.emplace_back(owner, name);
    return wake_shell(context, tree.root(), owner, name, "box", section);
  }
  // Writes the whole file of one subnet, so a second call with the same name replaces the earlier
  // rows. The rows belong to "away", the owner the remote tests wake.
  void snapshot(std::string_view subnet, std::vector<proto::Instance> rows) {
    proto::SubnetRegistry r;
    r.by_id["away"] = std::move(rows);
    write_text(registry_dir.path() / (std::string(subnet) + ".json"), proto::subnet_registry_text(r));
  }
  static proto::Instance row(std::string node, proto::InstanceStatus status, std::optional<std::uint64_t> ms) {
    proto::Instance i;
    i.node = std::move(node);
    i.status = status;
    i.last_active_ms = ms;
    return i;
  }

  PerchTree tree;
  kyt::testing::TempDir registry_dir;
  FakeLifecycle lifecycle;
  WakeContext context;
  runtime::Shell section;
  // Used as it stands by the remote tests, which create no shell; add_owner replaces it with the
  // real folder name.
  std::string name = "box-0";
  std::vector<std::pair<std::string, std::string>> launched;
  std::vector<std::string> forwarded;
  WakeForwardResult answer = WakeReply{"edge", "Suspended -> Active"};
};

// One wake for each rest state, each in its own tree. An owner without a state behaves like an
// active one, and just the suspended owner causes a transition.
TEST_F(ShellWakeTest, LocalOwnerStates) {
  struct Case {
    std::optional<std::string> rest_state;
    std::string prefix;
    bool revived;
  };
  const Case cases[] = {{std::nullopt, "", false},
                        {"active", "", false},
                        {"dormant", "owner dormant (left in place); ", false},
                        {"suspended", "revived owner; ", true}};
  for (const Case& c : cases) {
    PerchTree fresh;
    // Puts an empty tree in place for this case, so no owner or pid file is left over from the
    // case before.
    std::swap(tree, fresh);
    lifecycle.calls.clear();
    add_owner(c.rest_state);
    auto woke = wake();
    ASSERT_TRUE(woke) << woke.error();
    auto pid = read_pid_file(tree.folder("own", name), kShellPidFile);
    ASSERT_TRUE(pid);
    EXPECT_EQ(*woke, c.prefix + "relaunched pid=" + std::to_string(pid->pid) + " (online at bind)");
    EXPECT_EQ(lifecycle.calls, c.revived ? std::vector<std::string>{"own:wake"} : std::vector<std::string>{});
    // Has to happen here: after the swap back TearDown looks in the first tree, where this shell's
    // pid file doesn't exist.
    platform::kill_process_tree(pid->pid);
    // Hands the case's tree to the local variable, which removes it at the end of the round.
    std::swap(tree, fresh);
  }
}

TEST_F(ShellWakeTest, LiveShellAndFailedRevival) {
  add_owner("suspended");
  lifecycle.fail = "persist rest state: disk full";
  EXPECT_EQ(wake(), std::unexpected(std::string("revive owner: persist rest state: disk full")));
  // The link token is absent as long as the shell host hasn't run, so this shows that the wake
  // stopped at the failed revival.
  EXPECT_FALSE(std::filesystem::exists(tree.folder("own", name) / "link.token"));

  lifecycle.fail.reset();
  // The test's own process stands in for a shell that is still running.
  ASSERT_TRUE(write_pid_file(tree.folder("own", name), kShellPidFile, static_cast<std::uint32_t>(::getpid())));
  // The revival is reported again because the fake left the stored state suspended; the missing
  // token then shows that nothing was launched.
  EXPECT_EQ(wake(), "revived owner; already relaunched pid=" + std::to_string(::getpid()) + " (online at bind)");
  EXPECT_FALSE(std::filesystem::exists(tree.folder("own", name) / "link.token"));

  section.spawn = "prog {bad}";
  // The recorded pid would count as a live shell and prevent the relaunch. It is also the test's
  // own pid, which TearDown would otherwise kill.
  std::filesystem::remove(tree.folder("own", name) / "shell.pid");
  // A failed relaunch gives the shell host's text unchanged.
  EXPECT_EQ(wake(), std::unexpected(std::string("no value for substitution key {bad} in command: prog {bad}")));
}

TEST_F(ShellWakeTest, ForwardGoesToTheMostRecentlyActiveOtherNode) {
  const std::string a = node_hex();
  const std::string b = node_hex();
  using S = proto::InstanceStatus;
  // The two largest times don't count: 900 is this node's own row and 999 is offline. That leaves
  // 100 in s1 against 200 in s2, so b wins across subnets and although it is suspended.
  snapshot("s1", {row("self", S::Active, 900), row(a, S::Dormant, 100), row("x", S::Offline, 999)});
  snapshot("s2", {row(b, S::Suspended, 200)});
  auto woke = wake("away");
  ASSERT_TRUE(woke) << woke.error();
  EXPECT_EQ(*woke, "WAKE_FORWARDED:away@" + b +
                       ": woke (Suspended -> Active); this shell stays offline here (cross-node shell link lands at D8c)");
  EXPECT_EQ(forwarded, std::vector<std::string>{"away"});

  // Equal times: the first subnet in name order wins; absent counts as 0.
  snapshot("s1", {row(a, S::Active, std::nullopt)});
  snapshot("s2", {row(b, S::Active, 0)});
  EXPECT_TRUE(wake("away")->starts_with("WAKE_FORWARDED:away@" + a + ":"));
}

// Takes the answers other than "edge" through to their final text. Only "no_edge" is a success
// among them; the rest share the failure prefix, which names the owner and node.
TEST_F(ShellWakeTest, ForwardAnswers) {
  const std::string node = node_hex();
  snapshot("s1", {row(node, proto::InstanceStatus::Active, 5)});
  const std::string ok = "WAKE_FORWARDED:away@" + node + ": ";
  const std::string tail = "; this shell stays offline here (cross-node shell link lands at D8c)";
  const std::string fail = "WAKE_FORWARD_FAIL:away@" + node + ": ";
  const std::pair<WakeForwardResult, std::expected<std::string, ShellLinkError>> cases[] = {
      {WakeReply{"no_edge", ""}, ok + "already awake" + tail},
      {WakeReply{"fail", "not hosted"}, std::unexpected(fail + "not hosted")},
      {WakeNoReply{}, std::unexpected(fail + "refused or dropped (no reply)")},
      {WakeRequestFailed{"timed out"}, std::unexpected(fail + "rest op: timed out")},
      {WakeConnectFailed{"no broker"}, std::unexpected(fail + "broker connect: no broker")},
  };
  for (const auto& [given, want] : cases) {
    answer = given;
    EXPECT_EQ(wake("away"), want);
  }
  // Replaces the s1 row with an id that can't be parsed. The forwarder isn't reached, so the
  // answer left from the last case plays no part in the text.
  snapshot("s1", {row("not-a-key", proto::InstanceStatus::Active, 5)});
  EXPECT_EQ(wake("away"), std::unexpected(std::string("WAKE_FORWARD_FAIL:away@not-a-key: no dialable address for not-a-key")));
}

TEST_F(ShellWakeTest, NoReachableInstance) {
  const std::string none =
      "WAKE_NO_REACHABLE_INSTANCE:away: no instance of the owner on any reachable node \u2014 a fresh-spawn-to-wake "
      "rides the deferred instantiate-anywhere capability (the shell_wake_spawn_anywhere grant shape is its seam)";
  EXPECT_EQ(wake("away"), std::unexpected(none));  // no snapshots at all
  // Rows exist, but one is offline and the other is this node itself, so the choice comes out as
  // empty as it does without snapshots.
  snapshot("s1", {row(node_hex(), proto::InstanceStatus::Offline, 5), row("self", proto::InstanceStatus::Active, 9)});
  EXPECT_EQ(wake("away"), std::unexpected(none));
  EXPECT_TRUE(forwarded.empty());
}

TEST(BrokerWakeForwarder, AsksTheOwnersNodeAndRetriesOnceAfterALostPipe) {
  kyt::testing::KytEnv home;
  auto scope = home.enter();
  const std::string edge = "{\"kind\":\"reply\",\"outcome\":\"edge\",\"detail\":\"Dormant->Active\"}\n";
  const std::string lost = "conn 7 no longer held";
  struct Case {
    std::deque<std::string> open_errors;
    std::vector<std::string> chunks;
    WakeForwardResult want;
    // Counts asks and follow-up checks together. One lost pipe gives ask, check, ask = 3; two give
    // ask, check, ask, check = 4, and then the reset text. "stream limit" is no lost pipe, so it
    // stops after ask and check = 2.
    std::size_t dials;
  };
  // A stream that fails or ends unanswered is followed by one more dial,
  // which here finds the same connection alive (the peer ended the stream
  // itself), so nothing is asked again on it; a lost pipe is then asked
  // once more from the start.
  const std::vector<Case> cases = {
      {{}, {edge}, WakeReply{"edge", "Dormant->Active"}, 1},
      {{}, {}, WakeNoReply{}, 2},
      {{lost}, {edge}, WakeReply{"edge", "Dormant->Active"}, 3},
      {{lost, lost}, {edge}, WakeRequestFailed{std::string(daemon::kWakeResetText)}, 4},
      {{"stream limit"}, {edge}, WakeRequestFailed{"stream limit"}, 2},
  };
  proto::PeerAddr target;
  // Any id will do, since the scripted node answers whatever target is dialed.
  target.id.bytes.fill(0xbb);
  for (const Case& c : cases) {
    remote::testing::NodeScript script;
    script.open_errors = c.open_errors;
    script.chunks = c.chunks;
    remote::testing::ScriptedNode node(script);
    // Connects to the scripted node in place of the home's broker; the rest of the forwarder is
    // the real code.
    auto forward = broker_wake_forwarder([&]() -> std::expected<daemon::BrokerClient, std::string> {
      auto client = node.connect();
      if (!client) return std::unexpected(client.error().text());
      return std::move(*client);
    });
    EXPECT_EQ(forward(target, "away"), c.want);
    EXPECT_EQ(node.requests(proto::kind::net_dial).size(), c.dials);
    // Holds for repeated asks as well: each stream opened must carry the wake minter.
    for (const auto& open : node.opens()) EXPECT_EQ(open.minter, proto::Minter::Wake);
  }
  // Without a broker in this data home the forward is a connect failure.
  EXPECT_TRUE(std::holds_alternative<WakeConnectFailed>(broker_wake_forwarder()(target, "away")));
}

}  // namespace
}  // namespace kyt::shell
