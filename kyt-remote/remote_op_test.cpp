#include "kyt-remote/remote_op.h"

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include <fstream>
#include <set>

#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-json/ndjson.h"
#include "kyt-proto/node_key.h"
#include "kyt-remote/scripted_node_fake.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/epoch_counter.h"
#include "kyt-wire/link_records.h"
#include "test-support/kyt_env.h"

namespace kyt::remote {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using testing::NodeScript;
using testing::ScriptedNode;

const std::string kFarNode(64, 'b');
const std::string kOther(64, 'e');

// A data home whose registry knows "bob" on another node, "mine" on this
// node and "twin" on two other nodes.
class RemoteRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = store::load_node_key();
    ASSERT_TRUE(key);
    own_ = proto::key_to_hex(key->verifying_key().bytes());
    proto::SubnetRegistry registry;
    proto::Instance far;
    far.node = kFarNode;
    far.epoch = 1;
    far.node_label = "far";
    proto::Instance other = far;
    other.node = kOther;
    other.node_label = "other";
    proto::Instance mine = far;
    mine.node = own_;
    registry.by_id["bob"] = {far};
    registry.by_id["mine"] = {mine};
    registry.by_id["twin"] = {far, other};
    std::filesystem::create_directories(store::registry_snapshot_dir());
    std::ofstream(store::registry_snapshot_dir() / "home.json") << proto::subnet_registry_text(registry);
  }

  // Deps that reach `node`, counting the daemon checks and connections.
  RemoteRoadDeps deps_for(ScriptedNode& node) {
    RemoteRoadDeps deps;
    deps.ensure_daemon = [this]() -> proto::IpcResult<void> {
      ++daemon_checks_;
      return {};
    };
    deps.connect = [this, &node] {
      ++connects_;
      return node.connect();
    };
    deps.reply_bound = 20s;
    return deps;
  }

  std::uint64_t counter() { return store::read_counter_file(store::cli_ops_path()); }

  kyt::testing::KytEnv home_;
  kyt::testing::ScopedEnv scope_ = home_.enter();
  std::string own_;
  int daemon_checks_ = 0;
  int connects_ = 0;
};

using testing::replying;

TEST_F(RemoteRoad, MessageRepliesBecomeOutcomesOfTheDialledNode) {
  using K = RemoteOpOutcome::Kind;
  struct Case {
    std::string reply;
    RemoteOpOutcome want;
  };
  const std::vector<Case> cases = {
      {"{\"outcome\":\"delivered\"}\n", {K::Ok, kFarNode, "delivered"}},
      {"{\"outcome\":\"spooled\"}\n", {K::Ok, kFarNode, "spooled"}},
      {"{\"outcome\":\"duplicate\"}\n", {K::Ok, kFarNode, "duplicate"}},
      {"{\"outcome\":\"refused\"}\n", {K::Refused, kFarNode, ""}},
      {"{\"outcome\":\"no_perch\"}\n", {K::NoPerch, kFarNode, ""}},
      {"{\"outcome\":\"REFUSED\"}\n", {K::Unconfirmed, kFarNode, ""}},
      {"", {K::Unconfirmed, kFarNode, ""}},
  };
  std::uint64_t n = 0;
  for (const Case& c : cases) {
    ScriptedNode node(replying(c.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reply}));
    EXPECT_EQ(send_remote_op("home:bob@far", "carol", "hi", deps_for(node)), c.want) << c.reply;
    ++n;
    auto sent = json::NdjsonReader<wire::WanMessage>().feed(node.sent_text());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "bob");
    EXPECT_EQ(sent[0].from, "carol");
    EXPECT_EQ(sent[0].body, "hi");
    EXPECT_THAT(sent[0].op_id, MatchesRegex(fmt::format("{}:cli:{}:[0-9a-f]{{16}}", own_, n)));
    // A stream ended unanswered dials again; the same connection alive
    // means the peer ended it: nothing is sent twice.
    auto dials = node.requests(proto::kind::net_dial);
    ASSERT_EQ(dials.size(), c.reply.empty() ? 2u : 1u);
    auto dial = proto::read_payload<proto::NetDialReq>(dials[0].payload);
    EXPECT_FALSE(dial->op_id);
    EXPECT_EQ(dial->addr, json::Value(json::Object{{"id", kFarNode}, {"addrs", json::Array{}}}));
  }
  EXPECT_EQ(counter(), n);
}

// A counter that went back (a damaged file reads as 0, a restored one as
// an older number) mints ids the peer has not seen: the same number twice
// gives two ids.
TEST_F(RemoteRoad, CounterFileIsReadLenientlyAndIdsDoNotComeBack) {
  std::set<std::string> ids;
  for (auto [text, want] :
       std::vector<std::pair<std::string, std::uint64_t>>{{" 41\n", 42}, {"abc", 1}, {"-3", 1}, {"41", 42}}) {
    std::filesystem::create_directories(store::identity_dir());
    std::ofstream(store::cli_ops_path()) << text;
    ScriptedNode node(replying({"{\"outcome\":\"delivered\"}\n"}));
    ASSERT_EQ(send_remote_op("bob", "", "hi", deps_for(node)).kind, RemoteOpOutcome::Kind::Ok);
    auto sent = json::NdjsonReader<wire::WanMessage>().feed(node.sent_text());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_THAT(sent[0].op_id, MatchesRegex(fmt::format("{}:cli:{}:[0-9a-f]{{16}}", own_, want))) << text;
    ids.insert(sent[0].op_id);
  }
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(RemoteRoad, TargetsThatNeedNoDialStartNoDaemonButConsumeANumber) {
  using K = RemoteOpOutcome::Kind;
  struct Case {
    std::string target;
    K kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"mine", K::NotFound, ""},
      {"nobody", K::NotFound, ""},
      {"bob@nowhere", K::UnknownNode,
       "unknown node 'nowhere': no machine of this node's subnets has that label or node id prefix (`kyt subnet "
       "status --nodes` lists them)"},
      {"../x", K::Failed, "bad address: endpoint id has a disallowed character"
       " '.' at position 0"
       " (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)"},
      {"twin", K::Ambiguous, ""},
  };
  std::uint64_t n = 0;
  for (const Case& c : cases) {
    RemoteRoadDeps deps;
    deps.ensure_daemon = [this]() -> proto::IpcResult<void> {
      ++daemon_checks_;
      return {};
    };
    deps.connect = [this]() -> BrokerResult<BrokerClient> {
      ++connects_;
      return std::unexpected(BrokerError{proto::IpcErrc::NotFound, "nobody", 0});
    };
    auto r = send_remote_op(c.target, "", "hi", deps);
    EXPECT_EQ(r.kind, c.kind) << c.target;
    if (c.kind == K::Ambiguous) {
      EXPECT_NE(r.text.find("twin"), std::string::npos) << r.text;
    } else {
      EXPECT_EQ(r.text, c.text);
    }
    EXPECT_EQ(counter(), ++n) << c.target;
  }
  EXPECT_EQ(daemon_checks_, 0);
  EXPECT_EQ(connects_, 0);
}

TEST_F(RemoteRoad, LocalFailuresCarryTheirTexts) {
  RemoteRoadDeps no_daemon;
  no_daemon.ensure_daemon = []() -> proto::IpcResult<void> {
    return std::unexpected(proto::IpcError{proto::IpcErrc::TimedOut, "window closed", 0});
  };
  no_daemon.connect = []() -> BrokerResult<BrokerClient> { return std::unexpected(BrokerError{}); };
  EXPECT_EQ(send_remote_op("bob", "", "hi", no_daemon),
            (RemoteOpOutcome{RemoteOpOutcome::Kind::Failed, "", "daemon did not come up"}));

  RemoteRoadDeps no_broker = no_daemon;
  no_broker.ensure_daemon = []() -> proto::IpcResult<void> { return {}; };
  no_broker.connect = []() -> BrokerResult<BrokerClient> {
    return std::unexpected(BrokerError{proto::IpcErrc::NotFound, "no such socket", 0});
  };
  EXPECT_EQ(send_remote_op("bob", "", "hi", no_broker),
            (RemoteOpOutcome{RemoteOpOutcome::Kind::Failed, "", "broker connect: no such socket"}));

  {
    // A record too large for one IPC frame once base64-encoded: not sent.
    ScriptedNode node(replying({"{\"outcome\":\"delivered\"}\n"}));
    auto r = send_remote_op("bob", "", std::string(13u << 20, 'x'), deps_for(node));
    EXPECT_EQ(r.kind, RemoteOpOutcome::Kind::Failed);
    EXPECT_EQ(r.text.rfind("frame too large: ", 0), 0u) << r.text;
    EXPECT_TRUE(node.sends().empty());
  }

  NodeScript unreachable;
  unreachable.dial_errors = {"broker QUIC op exceeded the 10s bound"};
  ScriptedNode node(unreachable);
  EXPECT_EQ(send_remote_op("bob", "", "hi", deps_for(node)),
            (RemoteOpOutcome{RemoteOpOutcome::Kind::Failed, "", "broker QUIC op exceeded the 10s bound"}));
}

// A node key this data home cannot use fails before anything goes to the
// network, and is told apart from a failure to reach the other node.
TEST_F(RemoteRoad, AnUnusableNodeKeyIsALocalFailure) {
  std::filesystem::remove(store::node_key_path());
  std::filesystem::create_directory(store::node_key_path());
  RemoteRoadDeps counted;
  counted.ensure_daemon = [this]() -> proto::IpcResult<void> {
    ++daemon_checks_;
    return {};
  };
  counted.connect = [this]() -> BrokerResult<BrokerClient> {
    ++connects_;
    return std::unexpected(BrokerError{});
  };
  const RemoteOpOutcome r = send_remote_op("bob", "", "hi", counted);
  EXPECT_EQ(r.kind, RemoteOpOutcome::Kind::LocalFailed);
  EXPECT_TRUE(r.text.starts_with("node identity: ")) << r.text;
  EXPECT_EQ(daemon_checks_, 0);
  EXPECT_EQ(connects_, 0);
}

TEST_F(RemoteRoad, SilentPeerIsUnconfirmedOrNoReplyAfterTheBound) {
  NodeScript silent;
  silent.eof = false;
  {
    ScriptedNode node(silent);
    auto deps = deps_for(node);
    deps.reply_bound = 300ms;
    EXPECT_EQ(send_remote_op("bob", "", "hi", deps),
              (RemoteOpOutcome{RemoteOpOutcome::Kind::Unconfirmed, kFarNode, "peer did not ack within 300ms"}));
  }
  {
    // The command line's own client: no reader thread, a deadline on its stream.
    ScriptedNode node(silent);
    auto deps = deps_for(node);
    deps.connect = [&node] { return bounded_client(node.connect_stream(), 300ms); };
    EXPECT_EQ(send_remote_rest_op("bob", "wake", deps),
              (RemoteRestOutcome{RemoteRestOutcome::Kind::NoReply, kFarNode, ""}));
  }
  {
    ScriptedNode node(silent);
    auto deps = deps_for(node);
    deps.reply_bound = 300ms;
    EXPECT_EQ(send_remote_shell_link("bob", "s", "relink", {}, deps),
              (RemoteShellOutcome{RemoteShellOutcome::Kind::NoReply, kFarNode, ""}));
  }
}

// A message whose stream ended unanswered because its connection was lost
// goes once more, under the same operation id, on the connection a new dial
// makes; its answer is the outcome. A dial that fails then leaves it
// unconfirmed, saying so.
TEST_F(RemoteRoad, AMessageWhoseConnectionWasLostGoesOnceMoreOnANewOne) {
  using K = RemoteOpOutcome::Kind;
  {
    NodeScript script = replying({"{\"outcome\":\"delivered\"}\n"});
    script.dial_conns = {7, 8};
    script.unanswered = 1;
    ScriptedNode node(script);
    EXPECT_EQ(send_remote_op("bob", "carol", "hi", deps_for(node)), (RemoteOpOutcome{K::Ok, kFarNode, "delivered"}));
    auto sent = json::NdjsonReader<wire::WanMessage>().feed(node.sent_text());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    auto opens = node.opens();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].conn_id, 7u);
    EXPECT_EQ(opens[1].conn_id, 8u);
  }
  {
    // A stream that cannot open on a connection that went: the message
    // goes on the new one; on the same connection still there it fails.
    NodeScript script = replying({"{\"outcome\":\"delivered\"}\n"});
    script.dial_conns = {7, 8};
    script.open_errors = {"no such conn 7"};
    ScriptedNode node(script);
    EXPECT_EQ(send_remote_op("bob", "carol", "hi", deps_for(node)), (RemoteOpOutcome{K::Ok, kFarNode, "delivered"}));
    EXPECT_EQ(node.opens().size(), 2u);
    NodeScript same = script;
    same.dial_conns.clear();
    ScriptedNode held(same);
    EXPECT_EQ(send_remote_op("bob", "carol", "hi", deps_for(held)), (RemoteOpOutcome{K::Failed, "", "no such conn 7"}));
  }
  {
    NodeScript script = replying({"{\"outcome\":\"delivered\"}\n"});
    script.unanswered = 1;
    script.dial_errors = {"", "dial exceeded the 10s bound"};
    ScriptedNode node(script);
    EXPECT_EQ(send_remote_op("bob", "carol", "hi", deps_for(node)),
              (RemoteOpOutcome{K::Unconfirmed, kFarNode,
                               "the connection was lost and dialling again failed: dial exceeded the 10s bound"}));
    EXPECT_EQ(node.opens().size(), 1u);
  }
}

// A rest edge or a shell link whose connection was lost before it was
// answered is asked once more on the connection a new dial makes, where
// asking again cannot act twice: an edge goes to a state, a relink leaves a
// shell online as it is, and a request that never left is in no daemon's
// hands. A command or a drive that went out on the lost connection is not
// asked again; nor is anything whose dial finds the same connection alive
// (the peer ended the stream itself).
TEST_F(RemoteRoad, AnExchangeWhoseConnectionWasLostIsAskedOnceMoreWhereThatCannotActTwice) {
  const std::string edge = "{\"kind\":\"reply\",\"outcome\":\"edge\",\"detail\":\"Active->Suspended\"}\n";
  const std::string ok = "{\"kind\":\"reply\",\"outcome\":\"ok\",\"detail\":\"done\"}\n";
  struct Case {
    std::string name;
    std::optional<std::string> shell_action;  // none: the suspend edge
    std::deque<std::uint64_t> dial_conns;     // empty: every dial finds conn 7
    std::size_t unanswered;
    std::deque<std::string> open_errors, dial_errors;
    std::string want_kind;  // "ok" (the reply's outcome), "no_reply" or "failed: <text>"
    std::size_t opens;
  };
  const std::string redial_failed = "the connection was lost and dialling again failed: dial exceeded the 10s bound";
  const std::vector<Case> cases = {
      {"edge, lost", std::nullopt, {7, 8}, 1, {}, {}, "ok", 2},
      {"edge, stream not opened", std::nullopt, {7, 8}, 0, {"no such conn 7"}, {}, "ok", 2},
      {"edge, the peer ended it", std::nullopt, {}, 1, {}, {}, "no_reply", 1},
      {"edge, no new dial", std::nullopt, {}, 1, {}, {"", "dial exceeded the 10s bound"}, "failed: " + redial_failed, 1},
      {"relink, lost", "relink", {7, 8}, 1, {}, {}, "ok", 2},
      {"relink, the peer ended it", "relink", {}, 1, {}, {}, "no_reply", 1},
      {"cmd, stream not opened", "cmd", {7, 8}, 0, {"no such conn 7"}, {}, "ok", 2},
      {"cmd, lost after it went out",
       "cmd",
       {7, 8},
       1,
       {},
       {},
       "failed: the connection was lost before " + kFarNode +
           " answered; whether it took the cmd is not known, so it is not asked again (`kyt shell cmd \u2026` asks "
           "anew)",
       1},
      {"drive, lost after it went out", "drive", {7, 8}, 1, {}, {}, "failed", 1},
      {"relink, no new dial", "relink", {}, 1, {}, {"", "dial exceeded the 10s bound"}, "failed: " + redial_failed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeScript script = replying({c.shell_action ? ok : edge});
    script.dial_conns = c.dial_conns;
    script.unanswered = c.unanswered;
    script.open_errors = c.open_errors;
    script.dial_errors = c.dial_errors;
    ScriptedNode node(script);
    std::string got;
    if (c.shell_action) {
      const RemoteShellOutcome r = send_remote_shell_link("bob", "sh1", *c.shell_action, {"x"}, deps_for(node));
      got = r.kind == RemoteShellOutcome::Kind::Ok        ? "ok"
            : r.kind == RemoteShellOutcome::Kind::NoReply ? "no_reply"
            : r.kind == RemoteShellOutcome::Kind::Failed  ? "failed: " + r.text
                                                          : "other: " + r.text;
    } else {
      const RemoteRestOutcome r = send_remote_rest_op("bob", "suspend", deps_for(node));
      got = r.kind == RemoteRestOutcome::Kind::Edge      ? "ok"
            : r.kind == RemoteRestOutcome::Kind::NoReply ? "no_reply"
            : r.kind == RemoteRestOutcome::Kind::Failed  ? "failed: " + r.text
                                                         : "other: " + r.text;
    }
    if (c.want_kind == "failed")
      EXPECT_TRUE(got.starts_with("failed: ")) << got;
    else
      EXPECT_EQ(got, c.want_kind);
    const auto opens = node.opens();
    EXPECT_EQ(opens.size(), c.opens);
    if (c.opens == 2 && opens.size() == 2) {
      // The second goes on the new connection, as another operation for
      // the broker (its journal would replay the first open).
      EXPECT_EQ(opens[0].conn_id, 7u);
      EXPECT_EQ(opens[1].conn_id, 8u);
      ASSERT_TRUE(opens[0].op_id && opens[1].op_id);
      EXPECT_NE(*opens[0].op_id, *opens[1].op_id);
    }
  }
}

TEST_F(RemoteRoad, LifecycleRepliesMap) {
  using K = RemoteRestOutcome::Kind;
  struct Case {
    std::vector<std::string> chunks;
    RemoteRestOutcome want;
  };
  const std::vector<Case> cases = {
      {{"{\"kind\":\"reply\",\"outcome\":\"edge\",\"detail\":\"Active->Suspended\"}\n"},
       {K::Edge, kFarNode, "Active->Suspended"}},
      {{"{\"kind\":\"reply\",\"outcome\":\"no_edge\",\"detail\":\"ignored\"}\n"}, {K::NoEdge, kFarNode, ""}},
      {{"{\"kind\":\"reply\",\"outcome\":\"EDGE\",\"detail\":\"x\\u001b[2Jy\"}\n"},
       {K::OtherOutcome, kFarNode, "x[2Jy"}},
      {{}, {K::NoReply, kFarNode, ""}},
  };
  for (const Case& c : cases) {
    ScriptedNode node(replying(c.chunks));
    EXPECT_EQ(send_remote_rest_op("bob", "suspend", deps_for(node)), c.want);
  }
  ScriptedNode node(replying({}));
  EXPECT_EQ(send_remote_rest_op("mine", "wake", deps_for(node)).kind, K::NotFound);
}

TEST_F(RemoteRoad, LifecycleRetriesOnceWhenTheConnectionWasLost) {
  using K = RemoteRestOutcome::Kind;
  {
    NodeScript script = replying({"{\"kind\":\"reply\",\"outcome\":\"edge\",\"detail\":\"Dormant->Active\"}\n"});
    script.open_errors = {"stream open: conn 7 no longer held (broker restarted)"};
    ScriptedNode node(script);
    EXPECT_EQ(send_remote_rest_op("bob", "wake", deps_for(node)),
              (RemoteRestOutcome{K::Edge, kFarNode, "Dormant->Active"}));
    EXPECT_EQ(counter(), 2u);
    auto opens = node.opens();
    ASSERT_EQ(opens.size(), 2u);
    // Each attempt is its own operation for the broker, with a number that
    // does not come back with the counter; the text id ends with the first.
    ASSERT_TRUE(opens[0].op_id && opens[1].op_id);
    EXPECT_NE(*opens[0].op_id, *opens[1].op_id);
    EXPECT_NE(*opens[1].op_id, 0u);
    EXPECT_EQ(opens[1].minter, proto::Minter::Cli);
    EXPECT_EQ(node.requests(proto::kind::net_dial).size(), 2u);
    auto sent = json::NdjsonReader<wire::RestRecord>().feed(node.sent_text());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<wire::RestRequest>(sent[0]).op_id, cli_op_text(own_, 1, *opens[0].op_id));
  }
  {
    NodeScript script;
    script.open_errors = {"conn no longer held", "conn no longer held"};
    ScriptedNode node(script);
    EXPECT_EQ(send_remote_rest_op("bob", "wake", deps_for(node)),
              (RemoteRestOutcome{K::Failed, "", "the connection to the target was reset during the request; try again"}));
    EXPECT_EQ(counter(), 4u);
  }
  {
    NodeScript script;
    script.dial_errors = {"dial refused"};
    ScriptedNode node(script);
    EXPECT_EQ(send_remote_rest_op("bob", "wake", deps_for(node)), (RemoteRestOutcome{K::Failed, "", "dial refused"}));
    EXPECT_EQ(counter(), 5u);
  }
}

TEST_F(RemoteRoad, ShellLinkRepliesMapWithoutRetry) {
  using K = RemoteShellOutcome::Kind;
  {
    ScriptedNode node(replying({"{\"kind\":\"reply\",\"outcome\":\"no_shell\",\"detail\":\"\"}\n"}));
    EXPECT_EQ(send_remote_shell_link("bob", "sh1", "relink", {}, deps_for(node)),
              (RemoteShellOutcome{K::NoShell, kFarNode, ""}));
    auto sent = json::NdjsonReader<wire::ShellLinkRecord>().feed(node.sent_text());
    ASSERT_EQ(sent.size(), 1u);
    auto request = std::get<wire::ShellLinkRequest>(sent[0]);
    ASSERT_TRUE(node.opens()[0].op_id);
    EXPECT_EQ(request, (wire::ShellLinkRequest{"bob", "sh1", "relink", {}, cli_op_text(own_, 1, *node.opens()[0].op_id)}));
  }
  {
    ScriptedNode node(replying({"{\"kind\":\"reply\",\"outcome\":\"ok\",\"detail\":\"relinked\\u0007 sh1\"}\n"}));
    EXPECT_EQ(send_remote_shell_link("bob", "sh1", "relink", {}, deps_for(node)),
              (RemoteShellOutcome{K::Ok, kFarNode, "relinked sh1"}));
  }
  {
    NodeScript script;
    script.open_errors = {"conn no longer held"};
    ScriptedNode node(script);
    EXPECT_EQ(send_remote_shell_link("bob", "sh1", "cmd", {"restart"}, deps_for(node)),
              (RemoteShellOutcome{K::Failed, "", "conn no longer held"}));
    EXPECT_EQ(node.opens().size(), 1u);
  }
}

}  // namespace
}  // namespace kyt::remote
