// The broker's network operations driven through dispatch_net_op, with the
// answers read back as frames from a real socket pair and a real journal
// file; the network host is an in-memory fake that counts its actions.
#include "kyt-broker/broker_net_ops.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include "kyt-broker/broker_pair_ops.h"
#include "kyt-json/json_reader.h"
#include "kyt-nethost/net_host_fake.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/node_key.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

using proto::Envelope;
using kyt::testing::read_file;
using kyt::testing::TempDir;

// A valid node address as JSON text.
std::string peer_json() {
  // Static, so each call in a run gives the same address and a request built twice is identical.
  // It is a real key because net-dial-submit refuses an id that is not one.
  static const std::string hex = proto::key_to_hex(proto::generate_signing_key().verifying_key().bytes());
  return R"({"id":")" + hex + R"(","addrs":[]})";
}

Envelope request(std::string kind, std::string_view payload_json = "null") {
  // A payload that does not parse marks the test as failed but goes on with null, since ASSERT
  // macros cannot be used in a function that returns a value.
  auto payload = json::parse(payload_json);
  EXPECT_TRUE(payload) << payload_json;
  return Envelope::make(std::move(kind), payload ? std::move(*payload) : json::Value());
}

// One broker connection: the broker's writer on one end of a socket pair,
// the client's reader on the other, a ledger on a real journal file.
class NetOpsTest : public ::testing::Test {
 protected:
  // The set-up lives in a void method because ASSERT macros cannot be used in a constructor.
  NetOpsTest() { reopen(); }

  // Starts a "new broker": ledger re-read from the journal, fresh host.
  void reopen(bool with_host = true) {
    // The old ledger is let go before the same journal file is opened again, so two ledgers never
    // have it open together.
    ledger_.reset();
    auto ledger = OpLedger::open(journal());
    ASSERT_TRUE(ledger) << ledger.error().message();
    ledger_ = std::move(*ledger);
    // A new fake starts with empty maps and zero counters, as a restarted broker's host would,
    // while the journal in dir_ stays. The connection lists of the fixture are not reset here.
    host_ = with_host ? std::make_shared<FakeNetHost>() : nullptr;
    auto pair = platform::local_stream_pair();
    ASSERT_TRUE(pair);
    writer_ = std::make_shared<ConnWriter>(std::move(pair->first));
    client_.emplace(std::move(pair->second));
    // Keeps a frame that arrives only in part from blocking the test forever.
    client_->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }

  // Each request gets a new context over the same fixture members, so what one request records is
  // seen by the next. opened_streams and held_streams stay null, so nothing is noted for ending at
  // release and no send takes the held path.
  NetOpContext ctx() {
    NetOpContext c{host_, *ledger_, writer_, streams_, presence_, meets_, next_session_id_};
    c.failed_sends = &failed_sends_;
    return c;
  }

  // Dispatches one request; it must be a network operation.
  void send(const Envelope& envelope) {
    auto c = ctx();
    ASSERT_TRUE(dispatch_net_op(envelope, c)) << envelope.kind;
  }

  bool frame_waiting() {
    // The zero timeout means no waiting: the tests count on an answer being in the socket by the
    // time the dispatch returns.
    pollfd p{client_->fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // The next frame the client reads, as its compact JSON text.
  std::string next() {
    // The marker matches no expected answer, so a missing frame shows up as a readable mismatch
    // instead of a blocked read.
    if (!frame_waiting()) return "<no frame>";
    auto frame = proto::read_ipc_frame(*client_);
    if (!frame) return "<read error>";
    return frame->serialize();
  }

  // Sends one request and returns the single frame it was answered with.
  std::string ask(const Envelope& envelope) {
    // Suits only requests answered by exactly one frame. Those answered by silence or by several
    // frames go through send().
    send(envelope);
    auto answer = next();
    EXPECT_FALSE(frame_waiting()) << "more than one frame for " << envelope.kind;
    return answer;
  }

  // The message is inserted without JSON escaping, so it must not contain quotes or backslashes.
  static std::string error(std::string_view message) {
    return R"({"protocol_version":1,"kind":"error","payload":{"message":")" + std::string(message) + R"("}})";
  }
  // The payload is raw JSON text and is compared as text, so field order and left-out fields
  // matter.
  static std::string reply(std::string_view kind, std::string_view payload) {
    return R"({"protocol_version":1,"kind":")" + std::string(kind) + R"(","payload":)" + std::string(payload) + "}";
  }

  std::filesystem::path journal() const { return dir_ / "daemon-effects.log"; }

  // Declared first and therefore destroyed last, after the ledger that uses a file in it.
  TempDir dir_;
  std::unique_ptr<OpLedger> ledger_;
  std::shared_ptr<FakeNetHost> host_;
  ConnWriterPtr writer_;
  std::optional<platform::LocalStream> client_;
  std::vector<std::uint64_t> streams_;
  bool presence_ = false;
  MeetTable meets_;
  std::atomic<std::uint64_t> next_session_id_{1};
  std::vector<std::uint64_t> failed_sends_;
};

// A fire-and-forget send that failed (the far side took nothing within the
// bound) lost its bytes: later bytes on that stream fail at once without
// waiting on the host again, its end still goes through, other streams
// are untouched.
TEST_F(NetOpsTest, BytesAfterAFailedSendFailAtOnceAndTheEndStillGoes) {
  // Planted directly so that the fake accepts open_stream(1) without a dial that would need an
  // answer read.
  host_->conns[1] = "peer";
  const std::uint64_t stalled = *host_->open_stream(1);
  const std::uint64_t other = *host_->open_stream(1);
  const auto send_on = [](std::uint64_t stream, bool finish) {
    // There is no op_id, so these are fire-and-forget sends. The data decodes to "hi", and the
    // doubled braces are literal braces to fmt.
    return request("net-stream-send", fmt::format(R"({{"stream_id":{},"data_b64":"aGk=","finish":{}}})", stream, finish));
  };
  const std::string refused =
      error(fmt::format("net-stream-send on stream {}: not sent, an earlier send on it failed", stalled));

  // The first failure does reach the host, so it carries the host's own text and counts as one
  // call.
  host_->send_error = NetHostError{NetHostError::Kind::Other, "the bound ran out"};
  EXPECT_EQ(ask(send_on(stalled, false)), error("the bound ran out"));
  EXPECT_EQ(host_->send_calls, 1);
  // The far side reads again: what follows the hole is still not sent.
  host_->send_error.reset();
  // The host would accept bytes again by now. That the count stays at 1 shows the refusal comes
  // from the connection's own list.
  EXPECT_EQ(ask(send_on(stalled, false)), refused);
  EXPECT_EQ(host_->send_calls, 1);
  // Bytes and end in one request: the bytes are dropped and the answer is the refusal, yet the end
  // is passed on by itself. Hence send_finished is true while nothing was sent.
  EXPECT_EQ(ask(send_on(stalled, true)), refused);
  EXPECT_TRUE(host_->streams[stalled].send_finished);
  EXPECT_TRUE(host_->streams[stalled].sent.empty());

  // Failures are kept per stream, so this one goes out normally. It uses send() because a success
  // has no answer to read.
  send(send_on(other, false));
  EXPECT_FALSE(frame_waiting());
  EXPECT_EQ(host_->streams[other].sent, (std::vector<std::uint8_t>{'h', 'i'}));
}

TEST_F(NetOpsTest, NetLessBrokerAnswersEveryKindExactly) {
  reopen(false);
  const std::string long_text = error("net disabled: this broker was bound without a network host");
  const std::string short_text = error("net disabled");
  // Carries an op_id on purpose: the host is checked before the ledger, which the empty journal at
  // the end confirms.
  const std::string addr = R"({"addr":)" + peer_json() + R"(,"op_id":3,"minter":"cli"})";
  const std::vector<std::pair<Envelope, std::string>> cases = {
      {request("net-status"), reply("net-status-reply", R"({"enabled":false,"addr":null,"conn_count":0})")},
      {request("net-dial", addr), long_text},
      {request("net-dial-submit", addr), long_text},
      {request("net-dial-loopback"), long_text},
      {request("net-streams"), short_text},
      {request("net-stream-open", R"({"conn_id":1,"op_id":2})"), short_text},
      {request("net-stream-send", R"({"stream_id":1,"data_b64":"aGk="})"), short_text},
      {request("net-stream-subscribe", R"({"stream_id":1,"from_seq":0})"), short_text},
      {request("net-presence-subscribe", R"({"from_seq":0})"), short_text},
      {request("pair-meet", R"({"subnet":"lab"})"), long_text},
      {request("pair-join", R"({"subnet":"lab","code":"123456"})"), long_text},
      // The meet lookup comes before the network check.
      {request("pair-code-submit", R"({"session_id":9,"code":"123456"})"),
       reply("pair-joined", R"({"ok":false,"class":"other","detail":"the meet expired (the 5-minute )"
                            R"(wait-for-code window lapsed) — re-run `kyt subnet join`"})")},
      // Payloads and base64 are checked before the network host.
      {request("net-dial", R"({"op_id":1})"), error("bad net-dial payload: missing field `addr`")},
      {request("net-stream-send", R"({"stream_id":1,"data_b64":"aGk"})"),
       error("bad net-stream-send base64: invalid length 3 (not a multiple of 4)")},
  };
  for (const auto& [envelope, expected] : cases) {
    SCOPED_TRACE(envelope.serialize());
    // The whole frame is compared, so the wording of these errors is fixed, including which kinds
    // get the long text and which the short one.
    EXPECT_EQ(ask(envelope), expected);
  }
  // A refused operation leaves no PENDING line, so its op_id is not used up.
  EXPECT_EQ(read_file(journal()), "");
  EXPECT_FALSE(presence_);
  EXPECT_TRUE(streams_.empty());
}

TEST_F(NetOpsTest, RefusalsOfBadRequests) {
  // Entries that end in a colon pin only the start of the message. For "aGl=" the last symbol, l,
  // has the value 37, binary 100101; with one padding sign its two low bits carry no data and must
  // be zero, as they are for k, 36, in "aGk=". The "robot" entry also has data of a bad length,
  // which shows that the payload is parsed before the base64.
  const std::vector<std::pair<Envelope, std::string>> cases = {
      {request("net-dial", R"({"addr":"nope"})"), "bad net-dial addr: "},
      {request("net-dial-submit", R"({"addr":{"id":"zz","addrs":[]}})"), "bad net-dial-submit addr: "},
      {request("net-stream-open", R"({"op_id":1})"), "bad net-stream-open payload: missing field `conn_id`"},
      {request("net-stream-send", R"({"stream_id":1,"data_b64":"a!=="})"),
       "bad net-stream-send base64: invalid symbol 0x21 at offset 1"},
      {request("net-stream-send", R"({"stream_id":1,"data_b64":"aGl="})"),
       "bad net-stream-send base64: invalid last symbol at offset 2 (unused bits are not zero)"},
      {request("net-stream-send", R"({"stream_id":1,"data_b64":"aGk","minter":"robot"})"),
       "bad net-stream-send payload: unknown variant `robot`"},
      {request("net-stream-subscribe", R"({"stream_id":1})"),
       "bad net-stream-subscribe payload: missing field `from_seq`"},
      {request("net-presence-subscribe", "[]"), "bad net-presence-subscribe payload: "},
  };
  for (const auto& [envelope, prefix] : cases) {
    SCOPED_TRACE(envelope.serialize());
    // The expected text stops inside the message string, so whatever follows the prefix is
    // accepted.
    EXPECT_TRUE(ask(envelope).starts_with(R"({"protocol_version":1,"kind":"error","payload":{"message":")" + prefix));
  }
  // No bad request may reach the host. Counts cannot be negative, so a sum of zero means that each
  // is zero.
  EXPECT_EQ(host_->dial_calls + host_->open_calls + host_->send_calls, 0);
  EXPECT_TRUE(host_->submitted.empty());
}

TEST_F(NetOpsTest, JournaledOpsReplayWithoutActingAndKindsDoNotCollide) {
  const std::string dial = R"({"addr":)" + peer_json() + R"(,"op_id":17,"minter":"cli"})";
  auto dialed = ask(request("net-dial", dial));
  EXPECT_EQ(dialed, reply("net-dialed", R"({"conn_id":1,"remote_id_hex":")" + host_->conns[1] +
                                            R"(","op_id":17,"applied_now":true,"remote_addr":"addr-of-1"})"));
  // The identical request must get the same conn_id and differ only in applied_now, with the dial
  // count still at 1.
  EXPECT_EQ(ask(request("net-dial", dial)),
            reply("net-dialed", R"({"conn_id":1,"remote_id_hex":")" + host_->conns[1] +
                                    R"(","op_id":17,"applied_now":false,"remote_addr":"addr-of-1"})"));
  EXPECT_EQ(host_->dial_calls, 1);

  // The same op_id and minter for an open and a send are their own operations.
  const std::string open = R"({"conn_id":1,"op_id":17,"minter":"cli"})";
  EXPECT_EQ(ask(request("net-stream-open", open)),
            reply("net-stream-opened", R"({"stream_id":2,"conn_id":1,"op_id":17,"applied_now":true})"));
  EXPECT_EQ(ask(request("net-stream-open", open)),
            reply("net-stream-opened", R"({"stream_id":2,"conn_id":1,"op_id":17,"applied_now":false})"));
  const std::string send = R"({"stream_id":2,"data_b64":"aGk=","op_id":17,"minter":"cli","finish":true})";
  EXPECT_EQ(ask(request("net-stream-send", send)),
            reply("net-sent", R"({"stream_id":2,"op_id":17,"applied_now":true})"));
  // A replay that acted would append a second "hi" to the stream; the checks below want it there
  // once.
  EXPECT_EQ(ask(request("net-stream-send", send)),
            reply("net-sent", R"({"stream_id":2,"op_id":17,"applied_now":false})"));
  EXPECT_EQ(host_->open_calls, 1);
  EXPECT_EQ(host_->send_calls, 1);
  EXPECT_EQ(host_->streams[2].sent, (std::vector<std::uint8_t>{'h', 'i'}));
  // Three operations leave three pairs of lines. The three replays between them add nothing.
  EXPECT_EQ(read_file(journal()),
            "PENDING 0 cli 17 net-dial\nDONE 0 cli 17 net-dial\n"
            "PENDING 0 cli 17 net-stream-open\nDONE 0 cli 17 net-stream-open\n"
            "PENDING 0 cli 17 net-stream-send\nDONE 0 cli 17 net-stream-send\n");

  // After a restart the journal still knows; the host's maps do not.
  reopen();
  // The ledger calls this a replay, so no dial is made, but the new host has no connection
  // recorded for the op_id and there is no conn_id to answer with.
  EXPECT_EQ(ask(request("net-dial", dial)),
            error("net-dial op already applied but its connection is no longer held (broker restarted); "
                  "retry with a fresh op_id"));
  EXPECT_EQ(ask(request("net-stream-open", open)),
            error("stream-open op already applied but its stream is no longer held (broker restarted); "
                  "retry with a fresh op_id"));
  // Unlike the two above, a replayed send still succeeds: its answer is built from the request
  // alone and needs nothing the host remembers.
  EXPECT_EQ(ask(request("net-stream-send", send)),
            reply("net-sent", R"({"stream_id":2,"op_id":17,"applied_now":false})"));
  EXPECT_EQ(host_->dial_calls + host_->open_calls + host_->send_calls, 0);

  // Without a minter the key is legacy, apart from cli's.
  auto legacy = ask(request("net-dial", R"({"addr":)" + peer_json() + R"(,"op_id":17})"));
  EXPECT_NE(legacy.find(R"("op_id":17,"applied_now":true)"), std::string::npos) << legacy;
  EXPECT_EQ(host_->dial_calls, 1);
  // Compared at the end only, because the journal still holds the lines written before the
  // restart.
  EXPECT_TRUE(read_file(journal()).ends_with("PENDING 0 legacy 17 net-dial\nDONE 0 legacy 17 net-dial\n"));
}

TEST_F(NetOpsTest, FailedActionsAreRetriedAndUnjournaledFailuresUseTheOwnText) {
  // Stays set until it is reset below, so each dial up to then fails the same way.
  host_->dial_error = NetHostError{NetHostError::Kind::TimedOut, "peer unresponsive"};
  const std::string dial = R"({"addr":)" + peer_json() + R"(,"op_id":7,"minter":"pump"})";
  EXPECT_EQ(ask(request("net-dial", dial)), error("net-dial failed: peer unresponsive"));
  // The first attempt left PENDING without DONE, so the same key is not taken as a replay and the
  // host is called again: two requests, two dials.
  EXPECT_EQ(ask(request("net-dial", dial)), error("net-dial failed: peer unresponsive"));
  EXPECT_EQ(host_->dial_calls, 2);
  EXPECT_EQ(ask(request("net-dial", R"({"addr":)" + peer_json() + "}")), error("peer unresponsive"));
  // Two lines for three failed dials: the one without an op_id is not journaled.
  EXPECT_EQ(read_file(journal()), "PENDING 0 pump 7 net-dial\nPENDING 0 pump 7 net-dial\n");

  EXPECT_EQ(ask(request("net-stream-open", R"({"conn_id":5,"op_id":8})")),
            error("net-stream-open failed: no such conn 5"));
  EXPECT_EQ(ask(request("net-stream-open", R"({"conn_id":5})")), error("no such conn 5"));
  // Empty data is valid base64 for zero bytes, so the request gets as far as the host and fails on
  // the stream lookup.
  EXPECT_EQ(ask(request("net-stream-send", R"({"stream_id":4,"data_b64":"","op_id":9})")),
            error("net-stream-send failed: no such stream 4"));
  // Without an op_id the same failure comes without the "net-stream-send failed: " prefix.
  EXPECT_EQ(ask(request("net-stream-send", R"({"stream_id":4,"data_b64":""})")), error("no such stream 4"));
  EXPECT_EQ(ask(request("net-stream-subscribe", R"({"stream_id":4,"from_seq":0})")), error("no such stream 4"));
  // The refused subscription above must not be noted, or the release step would later unsubscribe
  // from a stream this connection never had.
  EXPECT_TRUE(streams_.empty());

  // A send without op_id on a good stream is answered by nothing at all.
  host_->dial_error.reset();
  // Called on the fake directly, so the set-up leaves no frame in the socket that the check for
  // silence below would trip over.
  auto loop = host_->dial_loopback();
  auto stream = host_->open_stream(loop.conn_id);
  ASSERT_TRUE(stream);
  send(request("net-stream-send", R"({"stream_id":)" + std::to_string(*stream) + R"(,"data_b64":"","finish":true})"));
  EXPECT_FALSE(frame_waiting());
  EXPECT_TRUE(host_->streams[*stream].send_finished);
}

TEST_F(NetOpsTest, JournalThatCannotBeWrittenFailsBeforeActing) {
  // Cap the file size at what the journal holds, so the PENDING append
  // fails like a full disk.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is changed; the hard one is kept, so the process may raise the limit back
  // afterwards.
  rlimit capped = saved;
  // Nothing has been journaled in this test yet, so zero is the journal's present size and the
  // first byte appended already goes over the limit.
  capped.rlim_cur = 0;
  ::setrlimit(RLIMIT_FSIZE, &capped);
  // The limit applies to files, not sockets, so the error frame still gets through. It holds for
  // the whole process and is lifted again before the checks, whose own output may go to a file.
  auto answer = ask(request("net-dial", R"({"addr":)" + peer_json() + R"(,"op_id":9,"minter":"cli"})"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // What follows the prefix is the system's error text, which the test leaves open.
  EXPECT_TRUE(answer.starts_with(R"({"protocol_version":1,"kind":"error","payload":{"message":"net-dial failed: )"))
      << answer;
  // The proof of the order: the PENDING line failed, so the dial was not tried.
  EXPECT_EQ(host_->dial_calls, 0);
  EXPECT_TRUE(ledger_->in_flight().empty());
}

TEST_F(NetOpsTest, StatusLoopbackSubmitAndStreams) {
  // Asked before any dial: the fake has no address yet, which the reply shows as null rather than
  // leaving the field out.
  EXPECT_EQ(ask(request("net-status")),
            reply("net-status-reply", R"({"enabled":true,"node_id_hex":")" + host_->node_id +
                                          R"(","addr":null,"conn_count":0})"));
  const std::string loop = reply("net-dialed", R"({"conn_id":1,"remote_id_hex":")" + host_->node_id +
                                                   R"(","applied_now":true,"remote_addr":null})");
  // Both requests expect conn_id 1, as the fake reuses its loopback connection; the later status
  // accordingly counts one connection. The reply has no op_id field at all.
  EXPECT_EQ(ask(request("net-dial-loopback")), loop);
  EXPECT_EQ(ask(request("net-dial-loopback")), loop);
  // The address is passed through as plain JSON without being interpreted, so a simple string will
  // do.
  host_->node_addr = json::Value("here");
  EXPECT_EQ(ask(request("net-status")),
            reply("net-status-reply", R"({"enabled":true,"node_id_hex":")" + host_->node_id +
                                          R"(","addr":"here","conn_count":1})"));

  const std::string peer = peer_json();
  EXPECT_EQ(ask(request("net-dial-submit", R"({"addr":)" + peer + "}")), reply("net-dial-submitted", "null"));
  ASSERT_EQ(host_->submitted.size(), 1u);
  // Skips the 7 characters of {"id":" and takes the 64 hex digits of the 32-byte key, which is the
  // form the handler hands to submit_dial.
  EXPECT_EQ(host_->submitted[0].second, peer.substr(7, 64));

  auto stream = host_->open_stream(1);
  ASSERT_TRUE(stream);
  EXPECT_EQ(ask(request("net-streams")),
            reply("net-streams-reply", R"({"streams":[{"stream_id":2,"conn_id":1,"remote_id_hex":")" +
                                           host_->node_id +
                                           R"(","next_seq":0,"finished":false,"initiated_locally":true}]})"));
}

TEST_F(NetOpsTest, SubscriptionsAreReleasedOnlyForThisConnection) {
  auto loop = host_->dial_loopback();
  auto a = host_->open_stream(loop.conn_id);
  auto b = host_->open_stream(loop.conn_id);
  ASSERT_TRUE(a && b);
  // Two chunks, numbered 0 and 1, on a finished stream. Subscribing from 1 skips "x", delivers
  // "yz" as seq 1 and then the end with next_seq 2.
  host_->streams[*a].chunks = {"x", "yz"};
  host_->streams[*a].finished = true;
  const std::string sub_a = R"({"stream_id":)" + std::to_string(*a) + R"(,"from_seq":1})";
  send(request("net-stream-subscribe", sub_a));
  EXPECT_EQ(next(), reply("net-stream-data", R"({"stream_id":2,"seq":1,"data_b64":"eXo="})"));
  EXPECT_EQ(next(), reply("net-stream-eof", R"({"stream_id":2,"next_seq":2})"));
  EXPECT_FALSE(frame_waiting());
  send(request("net-stream-subscribe", R"({"stream_id":)" + std::to_string(*b) + R"(,"from_seq":0})"));
  send(request("net-presence-subscribe", R"({"from_seq":0})"));
  // Only accepted subscriptions are listed, in the order they were made; this list is what the
  // release below goes through.
  EXPECT_EQ(streams_, (std::vector<std::uint64_t>{*a, *b}));
  EXPECT_TRUE(presence_);

  // Another connection took stream b over; this one's clean-up leaves it.
  auto other = std::make_shared<ConnWriter>(platform::LocalStream(-1));
  // This writer is never written to, so it needs no real socket; only which writer it is matters.
  host_->streams[*b].subscriber = other;
  // A new context, but over the same fixture members, so the release sees what the earlier
  // requests noted.
  auto c = ctx();
  release_net_subscriptions(c);
  EXPECT_EQ(host_->streams[*a].subscriber, nullptr);
  // Stream b was still in this connection's list, so the host was asked to unsubscribe it, but
  // with this connection's writer, which is no longer its subscriber.
  EXPECT_EQ(host_->streams[*b].subscriber, other);
  EXPECT_EQ(host_->presence_subscriber, nullptr);
  // Both ids are gone from the list, including that of the stream whose subscriber was left in
  // place.
  EXPECT_TRUE(streams_.empty());
  EXPECT_FALSE(presence_);
}

}  // namespace
}  // namespace kyt::daemon
