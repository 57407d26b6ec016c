/*
 * Drives the stream clients against a ScriptedNode, which plays back the given chunks or failures
 * and records the requests it gets. Tables pair reply chunks with the expected result, with a new
 * node and client for each row so that no recorded request carries over. Other tests look at the
 * requests themselves: the operation tags, the finish flag and the exact JSON lines. Failure cases
 * check on which side of the handing over an error turns into an outcome.
 */
#include "kyt-remote/stream_clients.h"

#include <gtest/gtest.h>

#include "kyt-json/ndjson.h"
#include "kyt-remote/scripted_node_fake.h"
#include "kyt-wire/link_records.h"
#include "test-support/kyt_env.h"

namespace kyt::remote {
namespace {

using namespace std::chrono_literals;
using testing::NodeScript;
using testing::ScriptedNode;

using testing::replying;

// The rows check three separate things: how a word maps to an outcome, how chunks are joined and
// cut into lines, and which line counts. Each row expects a value and not an error, even where the
// peer says nothing, since the message was handed over in all of them.
TEST(WanMessageClient, ReplyLinesMapToOutcomes) {
  struct Case {
    std::vector<std::string> chunks;
    WanOutcome want;
  };
  const std::vector<Case> cases = {
      {{"{\"outcome\":\"delivered\"}\n"}, WanOutcome::Delivered},
      {{"{\"outcome\":\"spooled\"}\n"}, WanOutcome::Spooled},
      {{"{\"outcome\":\"duplicate\"}\n"}, WanOutcome::Duplicate},
      {{"{\"outcome\":\"refused\"}\n"}, WanOutcome::Refused},
      {{"{\"outcome\":\"no_perch\"}\n"}, WanOutcome::NoPerch},
      {{"{\"outcome\":\"accepted\"}\n"}, WanOutcome::Unconfirmed},
      {{"{\"outcome\":\"Delivered\"}\n"}, WanOutcome::Unconfirmed},
      {{"{\"outcome\":\"\"}\n"}, WanOutcome::Unconfirmed},
      {{}, WanOutcome::Ended},                                                      // ends unanswered
      {{"{\"outcome\":\"deliv", "ered\"}\n"}, WanOutcome::Delivered},               // split reply
      {{"{\"outcome\":\"refused\"}\n{\"outcome\":\"delivered\"}\n"}, WanOutcome::Refused},  // first counts
      {{"not json\n{\"outcome\":\"spooled\"}\n"}, WanOutcome::Spooled},              // bad line dropped
      {{"{\"outcome\":\"spooled\"}"}, WanOutcome::Ended},                           // no line feed, then end
  };
  for (const Case& c : cases) {
    ScriptedNode node(replying(c.chunks));
    auto client = node.connect();
    ASSERT_TRUE(client);
    // The text holds a line feed, which JSON writes as an escape, so the message still takes up a
    // single line on the stream.
    const wire::WanMessage message{"bob", "carol", "hi\nthere", "n:cli:3"};
    auto outcome = exchange_wan_message(*client, 7, message);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, c.want) << c.chunks.size();
  }
}

TEST(WanMessageClient, WritesOneFinishedUnjournaledRecordAndIgnoresOtherStreams) {
  NodeScript script = replying({"{\"outcome\":\"no_perch\"}\n"});
  // The reply must still be found, and must be the only one counted, while events for other
  // streams arrive on the same client.
  script.noise = true;
  ScriptedNode node(script);
  auto client = node.connect();
  ASSERT_TRUE(client);
  const wire::WanMessage message{"bob", "carol", "hi", "n:cli:3"};
  auto outcome = exchange_wan_message(*client, 7, message);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, WanOutcome::NoPerch);

  auto opens = node.opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].conn_id, 7u);
  // This exchange opens its stream without an operation tag, so both halves of the tag must be
  // absent; the rest and shell requests further down do carry one.
  EXPECT_FALSE(opens[0].op_id);
  EXPECT_FALSE(opens[0].minter);
  auto sends = node.sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_TRUE(sends[0].finish);
  EXPECT_FALSE(sends[0].op_id);
  // Comparing the whole text shows that one encoded record was written and nothing before or after
  // it.
  EXPECT_EQ(node.sent_text(), json::ndjson_encode(message));
  auto subs = node.requests(proto::kind::net_stream_subscribe);
  ASSERT_EQ(subs.size(), 1u);
  // The subscription is made after the write, so it has to start at 0 to take in a reply that came
  // in between.
  EXPECT_EQ(proto::read_payload<proto::NetStreamSubscribeReq>(subs[0].payload)->from_seq, 0u);
}

TEST(WanMessageClient, SilentPeerTimesOutAfterTheBound) {
  // The second argument keeps the stream from ending, which leaves the 300 ms bound as the only
  // way out. With the default, the same empty script gives Ended, as in the table above. The bound
  // works only on a client with a reader thread, so connect() has to supply one.
  ScriptedNode node(replying({}, false));
  auto client = node.connect();
  ASSERT_TRUE(client);
  auto outcome = exchange_wan_message(*client, 7, {"bob", "", "hi", "x"}, 300ms);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, WanOutcome::TimedOut);
}

TEST(WanMessageClient, BrokerFailuresAreErrorsUntilTheMessageMayHaveLeft) {
  NodeScript refused_open;
  // The open fails before anything is written, so the caller gets the broker's error with its text
  // and may try again without risk of a second delivery.
  refused_open.open_errors = {"no such conn 7"};
  ScriptedNode node(refused_open);
  auto client = node.connect();
  ASSERT_TRUE(client);
  auto outcome = exchange_wan_message(*client, 7, {"bob", "", "hi", "x"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "no such conn 7");

  // Once written, the message may have arrived: the broker's error event or
  // its end is unconfirmed, so a caller that retries cannot deliver twice.
  NodeScript error_event = replying({});
  error_event.error_event = "peer connection lost";
  NodeScript hung_up = replying({});
  hung_up.hang_up = true;
  // The two scripts fail in different ways, one by an error event for the stream and one by the
  // broker connection closing, and must look the same to the caller.
  for (const NodeScript& script : {error_event, hung_up}) {
    ScriptedNode far(script);
    auto c = far.connect();
    ASSERT_TRUE(c);
    auto after_write = exchange_wan_message(*c, 7, {"bob", "", "hi", "x"});
    ASSERT_TRUE(after_write) << after_write.error().text();
    EXPECT_EQ(*after_write, WanOutcome::Unconfirmed);
    // Shows that the message had left in both cases, which is what makes Unconfirmed the right
    // outcome instead of an error.
    EXPECT_EQ(far.sent_text(), json::ndjson_encode(wire::WanMessage{"bob", "", "hi", "x"}));
  }
}

TEST(ServeProbeClient, FirstReplyAnswersAndEndMeansNo) {
  struct Case {
    std::vector<std::string> chunks;
    bool want;
  };
  // In the third row a request record comes first: it is skipped and the reply after it decides.
  // The last row has no reply at all and still has to give a plain false.
  const std::vector<Case> cases = {
      {{"{\"kind\":\"reply\",\"serving\":true}\n"}, true},
      {{"{\"kind\":\"reply\",\"serving\":false}\n"}, false},
      {{"{\"kind\":\"request\",\"serve_probe\":\"x\"}\n{\"kind\":\"reply\",\"serving\":true}\n"}, true},
      {{}, false},
  };
  for (const Case& c : cases) {
    ScriptedNode node(replying(c.chunks));
    auto client = node.connect();
    ASSERT_TRUE(client);
    auto serving = probe_remote_serving(*client, 7, "home");
    ASSERT_TRUE(serving);
    EXPECT_EQ(*serving, c.want);
    EXPECT_EQ(node.sent_text(), "{\"kind\":\"request\",\"serve_probe\":\"home\"}\n");
  }
}

TEST(RestRequestClient, RepliesMapAndTheOpenCarriesTheOperation) {
  struct Case {
    std::vector<std::string> chunks;
    RestRequestResult want;
  };
  using K = RestRequestResult::Kind;
  // The wanted results leave timed_out at its default of false, and the comparison includes it, so
  // the two NoReply rows also check that the stream's end was not reported as a passed bound. A
  // lone request record counts as no reply.
  const std::vector<Case> cases = {
      {{"{\"kind\":\"reply\",\"outcome\":\"edge\",\"detail\":\"Active->Suspended\"}\n"}, {K::Edge, "Active->Suspended"}},
      {{"{\"kind\":\"reply\",\"outcome\":\"no_edge\",\"detail\":\"\"}\n"}, {K::NoEdge, ""}},
      {{"{\"kind\":\"reply\",\"outcome\":\"fail\",\"detail\":\"not hosted\"}\n"}, {K::Failed, "not hosted"}},
      {{"{\"kind\":\"reply\",\"outcome\":\"Edge\",\"detail\":\"d\"}\n"}, {K::Failed, "d"}},
      {{"{\"kind\":\"request\",\"endpoint\":\"e\",\"event\":\"wake\",\"op_id\":\"o\"}\n"}, {K::NoReply, ""}},
      {{}, {K::NoReply, ""}},
  };
  for (const Case& c : cases) {
    ScriptedNode node(replying(c.chunks));
    auto client = node.connect();
    ASSERT_TRUE(client);
    // The number 5 and the text "n:cli:5" are separate arguments: the first must turn up on the
    // open, the second in the written line.
    auto result = send_rest_request(*client, 7, "bob", "suspend", "n:cli:5", 5, proto::Minter::Cli);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.want);
    auto opens = node.opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].op_id, 5u);
    EXPECT_EQ(opens[0].minter, proto::Minter::Cli);
    EXPECT_EQ(node.sent_text(), "{\"kind\":\"request\",\"endpoint\":\"bob\",\"event\":\"suspend\",\"op_id\":\"n:cli:5\"}\n");
  }
}

TEST(ShellLinkClient, RepliesMap) {
  struct Case {
    std::vector<std::string> chunks;
    ShellLinkAnswer want;
  };
  using K = ShellLinkAnswer::Kind;
  // "needs_approval" stands for the words without a kind of their own, which all give Other with
  // the detail kept.
  const std::vector<Case> cases = {
      {{"{\"kind\":\"reply\",\"outcome\":\"ok\",\"detail\":\"spooled op=restart at sh1\"}\n"},
       {K::Ok, "spooled op=restart at sh1"}},
      {{"{\"kind\":\"reply\",\"outcome\":\"no_shell\",\"detail\":\"\"}\n"}, {K::NoShell, ""}},
      {{"{\"kind\":\"reply\",\"outcome\":\"needs_approval\",\"detail\":\"approve there\"}\n"},
       {K::Other, "approve there"}},
      {{}, {K::NoReply, ""}},
  };
  for (const Case& c : cases) {
    ScriptedNode node(replying(c.chunks));
    auto client = node.connect();
    ASSERT_TRUE(client);
    const ShellLinkAsk ask{"bob", "sh1", "cmd", {"restart", "now"}, "n:cli:9"};
    auto answer = exchange_shell_link(*client, 7, ask, 9, proto::Minter::Cli);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.want);
    EXPECT_EQ(node.sent_text(),
              "{\"kind\":\"request\",\"owner\":\"bob\",\"shell_ref\":\"sh1\",\"action\":\"cmd\","
              "\"args\":[\"restart\",\"now\"],\"op_id\":\"n:cli:9\"}\n");
    ASSERT_EQ(node.opens().size(), 1u);
    // The tag on the open comes from the stream_op argument and not from the text in ask.op_id,
    // which is checked in the line above.
    EXPECT_EQ(node.opens()[0].op_id, 9u);
  }
}

// Two attach streams are opened and four records written in all; they are checked together at the
// end, in the order they were sent.
TEST(AttachWriters, RequestInputAndResizeKeepTheStreamOpen) {
  ScriptedNode node(replying({}));
  auto client = node.connect();
  ASSERT_TRUE(client);
  auto stream = open_attach_stream(*client, 7, 42, 0, 1000, proto::Minter::Rc, proto::AttachIntent::Take, "bob");
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(*stream, 11u);
  // These three bytes, 6C 73 0D in hex, encode to "bHMN" without padding, the text expected in the
  // input record below.
  const std::uint8_t keys[] = {'l', 's', '\r'};
  ASSERT_TRUE(send_attach_input(*client, *stream, keys, 1001));
  ASSERT_TRUE(send_attach_resize(*client, *stream, 40, 120));
  // Without an endpoint id the key must be missing from the request line, not written as null; the
  // last expected line shows this.
  ASSERT_TRUE(open_attach_stream(*client, 7, 42, 0, 1002, proto::Minter::Rc, proto::AttachIntent::Viewer, std::nullopt));
  ASSERT_TRUE(client->sessions());  // a round trip: every earlier write has been read

  auto opens = node.opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].op_id, 1000u);
  EXPECT_EQ(opens[0].minter, proto::Minter::Rc);
  // A finish on any of these writes would close this side and shut out later input. The op id 1001
  // of the input travels inside its record, so the send itself has no tag.
  for (const auto& s : node.sends()) {
    EXPECT_FALSE(s.finish);
    EXPECT_FALSE(s.op_id);
  }
  EXPECT_EQ(node.sent_text(),
            "{\"kind\":\"request\",\"session_id\":42,\"from_seq\":0,\"intent\":\"take\",\"endpoint_id\":\"bob\"}\n"
            "{\"kind\":\"input\",\"data_b64\":\"bHMN\",\"op_id\":1001}\n"
            "{\"kind\":\"resize\",\"rows\":40,\"cols\":120}\n"
            "{\"kind\":\"request\",\"session_id\":42,\"from_seq\":0,\"intent\":\"viewer\"}\n");
}

TEST(RemoteWake, DialsWithoutAnOperationAndOpensUnderMinterWake) {
  // send_remote_wake reads this node's id from the identity files, so the test enters a home of
  // its own before the call and stays in it to the end.
  kyt::testing::KytEnv home;
  auto scope = home.enter();
  ScriptedNode node(replying({"{\"kind\":\"reply\",\"outcome\":\"edge\",\"detail\":\"Dormant->Active\"}\n"}));
  auto client = node.connect();
  ASSERT_TRUE(client);
  proto::PeerAddr addr;
  addr.id.bytes.fill(0xbb);
  auto result = send_remote_wake(*client, addr, "bob", 1234);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (RestRequestResult{RestRequestResult::Kind::Edge, "Dormant->Active"}));
  auto dials = node.requests(proto::kind::net_dial);
  // One dial here and one open below show that an answered wake is not asked again.
  ASSERT_EQ(dials.size(), 1u);
  auto dial = proto::read_payload<proto::NetDialReq>(dials[0].payload);
  // Only the stream open carries the operation; the dial is sent with the address alone.
  EXPECT_FALSE(dial->op_id);
  EXPECT_FALSE(dial->minter);
  ASSERT_EQ(node.opens().size(), 1u);
  EXPECT_EQ(node.opens()[0].op_id, 1234u);
  EXPECT_EQ(node.opens()[0].minter, proto::Minter::Wake);
  auto rest = json::NdjsonReader<wire::RestRecord>().feed(node.sent_text());
  ASSERT_EQ(rest.size(), 1u);
  const auto& request = std::get<wire::RestRequest>(rest[0]);
  EXPECT_EQ(request.event, "wake");
  // Only the tail is compared, because the part before it is the local node's id, which this test
  // does not fix. The 1234 matches the tag on the open, as both come from the counter.
  EXPECT_TRUE(request.op_id.ends_with(":wakefwd:1234")) << request.op_id;
}

}  // namespace
}  // namespace kyt::remote
