/*
 * Runs the dialling and attach code against a ScriptedNode, which plays the broker and records the
 * requests it receives. The fixture writes one registry snapshot, home.json, that the address
 * lookups read back, so the ids used in the tests are the keys set up there. In these scripts a
 * dialled connection is number 7 and a loopback one is number 99, which lets a test tell from the
 * recorded opens where a connection came from.
 */
#include "kyt-remote/attach_dial.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-proto/node_key.h"
#include "kyt-remote/scripted_node_fake.h"
#include "test-support/kyt_env.h"

namespace kyt::remote {
namespace {

using namespace std::chrono_literals;
using testing::NodeScript;
using testing::ScriptedNode;

const std::string kFar(64, 'b');
const std::string kPlain(64, 'e');

class AttachDial : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = store::load_node_key();
    ASSERT_TRUE(key);
    proto::Instance far;
    far.node = kFar;
    far.epoch = 1;
    // The label carries a raw escape character. The expected name below is "far[1m", so the test
    // also checks that the control character does not reach the display name.
    far.node_label = "far\x1b[1m";
    proto::Instance plain;
    plain.node = kPlain;
    plain.epoch = 1;
    proto::Instance mine = plain;
    // Placed under this node's own key, so that looking up "mine" finds an instance here and gives
    // NotFound instead of a dial.
    mine.node = proto::key_to_hex(key->verifying_key().bytes());
    proto::Instance listener = far;
    listener.hosted_session = false;
    proto::Instance hosted = far;
    hosted.hosted_session = true;
    proto::SubnetRegistry registry;
    registry.by_id["bob"] = {far};
    registry.by_id["lsn"] = {listener};
    registry.by_id["run"] = {hosted};
    registry.by_id["plain"] = {plain};
    registry.by_id["mine"] = {mine};
    // One id on two different nodes, which makes the bare address ambiguous.
    registry.by_id["twin"] = {far, plain};
    std::filesystem::create_directories(store::registry_snapshot_dir());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test reads it.
    std::ofstream(store::registry_snapshot_dir() / "home.json") << proto::subnet_registry_text(registry);
  }

  kyt::testing::KytEnv home_;
  // Declared after home_ because it is built from it; members are destroyed in reverse order, so
  // the scope ends while home_ still exists. Both exist before SetUp runs and asks for the key and
  // the snapshot directory.
  kyt::testing::ScopedEnv scope_ = home_.enter();
};

TEST_F(AttachDial, DialEndpointNodeOutcomes) {
  using K = NodeDialOutcome::Kind;
  struct Case {
    std::string address;
    std::deque<std::string> dial_errors;
    NodeDialOutcome want;
  };
  // Rows that leave out the last field expect listed_without_session to be false, as the
  // comparison covers all fields. "plain" has no label, so its name is the first eight characters
  // of its id. A failed dial keeps that name, while a bad address fails before resolution and gets
  // "?".
  const std::vector<Case> cases = {
      {"bob", {}, {K::Dialed, "far[1m", 7, ""}},
      // The node's row says whether it hosts a session there; it is dialled
      // either way, as only the node knows whether one began since.
      {"lsn", {}, {K::Dialed, "far[1m", 7, "", true}},
      {"lsn@bbbbbbbb", {}, {K::Dialed, "far[1m", 7, "", true}},
      {"run", {}, {K::Dialed, "far[1m", 7, "", false}},
      {"plain", {}, {K::Dialed, "eeeeeeee", 7, ""}},
      {"plain", {"peer unresponsive"}, {K::Unreachable, "eeeeeeee", 0, "peer unresponsive"}},
      {"mine", {}, {K::NotFound, "", 0, ""}},
      {"ghost", {}, {K::NotFound, "", 0, ""}},
      {"a b", {}, {K::Unreachable, "?", 0, "bad address: endpoint id has a disallowed character"
       " ' ' at position 1"
       " (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)"}},
  };
  for (const Case& c : cases) {
    NodeScript script;
    script.dial_errors = c.dial_errors;
    ScriptedNode node(script);
    auto client = node.connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(dial_endpoint_node(*client, c.address), c.want) << c.address;
  }
  ScriptedNode node({});
  auto client = node.connect();
  ASSERT_TRUE(client);
  auto twin = dial_endpoint_node(*client, "twin");
  EXPECT_EQ(twin.kind, K::Ambiguous);
  // The wording of the candidate list is left open; the text just has to mention the id.
  EXPECT_NE(twin.text.find("twin"), std::string::npos);
}

TEST_F(AttachDial, AttemptsTakeTheSlotOnceThenDialAgain) {
  ScriptedNode node({});
  auto client = node.connect();
  ASSERT_TRUE(client);
  AttachContext context;
  // A number the script does not give out itself, so an open on 5 can have come from nowhere but
  // the slot.
  context.dialed_conn = 5;
  context.client = &*client;
  context.target = "bob";
  context.session_id = 42;
  context.intent = proto::AttachIntent::Control;
  std::atomic<std::uint64_t> counter{100};
  ASSERT_TRUE(attach_with_retry(counter, context));
  EXPECT_FALSE(context.dialed_conn);
  ASSERT_TRUE(attach_with_retry(counter, context));
  // Neither call retried, so each drew one value: 100 and then 101.
  EXPECT_EQ(counter.load(), 102u);

  auto opens = node.opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].conn_id, 5u);  // the slot's connection, no dial
  EXPECT_EQ(opens[0].op_id, 100u);
  EXPECT_EQ(opens[0].minter, proto::Minter::Rc);
  EXPECT_EQ(opens[1].conn_id, 7u);  // dialled afresh
  EXPECT_EQ(opens[1].op_id, 101u);
  EXPECT_EQ(node.requests(proto::kind::net_dial).size(), 1u);
}

TEST_F(AttachDial, LocalSessionsRedialTheLoopback) {
  ScriptedNode node({});
  auto client = node.connect();
  ASSERT_TRUE(client);
  // The input place is left out and stays empty. The target "mine" would be NotFound if it were
  // resolved, so success also shows that the local path skips resolution.
  AttachContext context{std::nullopt, true, &*client, "mine", 3, proto::AttachIntent::Viewer, "mine"};
  auto stream = attach_attempt(context, 9);
  ASSERT_TRUE(stream);
  ASSERT_EQ(node.opens().size(), 1u);
  EXPECT_EQ(node.opens()[0].conn_id, 99u);
  EXPECT_EQ(node.requests(proto::kind::net_dial).size(), 0u);
}

TEST_F(AttachDial, RetryRules) {
  struct Case {
    std::string target;
    std::deque<std::string> open_errors;
    std::optional<std::string> error;  // nullopt: a stream
    std::uint64_t counter_after;
  };
  // The slot holds 5 and the counter starts at 0. In the first row the open on 5 fails with id 0,
  // the retry dials 7 and succeeds with id 1, and the counter ends at 2. "stream limit" is not a
  // lost connection, so one id is used. "ghost" goes unnoticed on the first attempt, which uses
  // the slot; the retry is what resolves the name and fails.
  const std::vector<Case> cases = {
      {"bob", {"conn 5 no longer held"}, std::nullopt, 2},
      {"bob", {"conn 5 no longer held", "conn 7 no longer held"},
       "the connection to the target was reset during the request; try again", 2},
      {"bob", {"stream limit"}, "stream limit", 1},
      {"ghost", {"conn 5 no longer held"}, "'ghost' is no longer reachable", 2},
  };
  for (const Case& c : cases) {
    NodeScript script;
    script.open_errors = c.open_errors;
    ScriptedNode node(script);
    auto client = node.connect();
    ASSERT_TRUE(client);
    AttachContext context{5, false, &*client, c.target, 42, proto::AttachIntent::Control, std::nullopt};
    std::atomic<std::uint64_t> counter{0};
    auto stream = attach_with_retry(counter, context);
    if (c.error) {
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().text(), *c.error);
    } else {
      EXPECT_TRUE(stream);
    }
    EXPECT_EQ(counter.load(), c.counter_after) << c.target;
  }
}

TEST_F(AttachDial, ServeProbeOfANode) {
  struct Case {
    std::string node_text;
    NodeScript script;
    bool want;
    std::size_t dials;
  };
  NodeScript serving;
  serving.chunks = {"{\"kind\":\"reply\",\"serving\":true}\n"};
  NodeScript not_serving;
  not_serving.chunks = {"{\"kind\":\"reply\",\"serving\":false}\n"};
  // No chunks at all: the stream gives no reply, which has to count as not serving.
  NodeScript silent_end;
  NodeScript unreachable;
  unreachable.dial_errors = {"unreachable"};
  // The dial count separates the failures: an unreachable node was still asked for once, while a
  // malformed id is turned away before any dial.
  const std::vector<Case> cases = {
      {kFar, serving, true, 1},          {kFar, not_serving, false, 1}, {kFar, silent_end, false, 1},
      {kFar, unreachable, false, 1},     {"not-a-node", serving, false, 0},
  };
  for (const Case& c : cases) {
    ScriptedNode node(c.script);
    RemoteRoadDeps deps;
    // Reports a running daemon without starting one; an empty braced value is the success case.
    deps.ensure_daemon = []() -> proto::IpcResult<void> { return {}; };
    // The node is captured by reference, so it is declared before deps and outlives it.
    deps.connect = [&node] { return node.connect(); };
    EXPECT_EQ(probe_node_serves_subnet(c.node_text, "home", deps), c.want) << c.node_text;
    EXPECT_EQ(node.requests(proto::kind::net_dial).size(), c.dials);
  }
}

}  // namespace
}  // namespace kyt::remote
