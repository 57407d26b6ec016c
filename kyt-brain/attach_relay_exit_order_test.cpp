// The attach relay against a scripted broker, which fixes an order a real
// broker leaves to a race: the session's exit arriving on the relay's
// connection before the answer to the last input operation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kyt-brain/attach_relay_service.h"
#include "kyt-codec/base64.h"
#include "kyt-ipc/broker_fake.h"
#include "kyt-json/json_codec.h"
#include "kyt-json/ndjson.h"
#include "kyt-proto/attach_record.h"
#include "kyt-proto/ipc_net_records.h"
#include "kyt-proto/ipc_session_records.h"
#include "test-support/kyt_env.h"

namespace kyt::brain {
namespace {
namespace exit_order {

using daemon::testing::Answer;
using daemon::testing::Script;
using daemon::testing::ScriptedPeer;
using namespace std::chrono_literals;

constexpr std::uint64_t kSession = 7;
constexpr std::uint64_t kStream = 5;
constexpr std::uint64_t kInput = 42;
// Three pieces, each more than half of what one operation offers, so each
// goes to the session in an operation of its own.
constexpr std::uint64_t kPiece = kInputOfferBytes / 2 + 1000;
constexpr std::uint64_t kWhole = 3 * kPiece;
// The program had read the first piece when the last was queued, and a
// little of the second when it ended.
constexpr std::uint64_t kWrittenWhenLastQueued = kPiece;
constexpr std::uint64_t kWrittenAtExit = kPiece + 1234;

struct ExitOrderCase {
  const char* what;
  bool named;          // the request names its input
  bool last_answered;  // the last operation's "applied" follows the exit
  proto::AttachExit expected;
};

// The session's connection as the broker serves a controller: the
// subscription is granted, each input operation is applied, and the last
// one's exit is written before its answer (or with no answer at all).
Script session_script(const ExitOrderCase& c) {
  auto had = std::make_shared<std::uint64_t>(0);
  return [c, had](const proto::Envelope& request) -> Answer {
    if (request.kind == "subscribe") {
      const proto::SubscribedReply granted{kSession, proto::SubscribeController{}};
      return Answer{{proto::record_envelope("subscribed", granted)}};
    }
    if (request.kind != "input") return {};
    auto input = json::from_value<proto::InputReq>(request.payload);
    auto bytes = input ? proto::base64_decode(input->data_b64) : std::nullopt;
    if (!input || !bytes || !input->op_id) {
      ADD_FAILURE() << "undecodable input request";
      return Answer{{}, true};
    }
    const std::uint64_t had_before = *had;
    if (c.named) {
      EXPECT_EQ(input->at, had_before) << "a piece of the named input offered out of its place";
    }
    *had += bytes->size();
    const bool last = *had >= kWhole;
    std::optional<proto::InputTally> tally;
    if (c.named) tally = proto::InputTally{kInput, *had, last ? kWrittenWhenLastQueued : 0};
    const proto::Envelope applied =
        proto::record_envelope("applied", proto::AppliedEvent{kSession, *input->op_id, true, tally});
    if (!last) return Answer{{applied}};
    // The exit's counts were taken after the last piece was queued when its
    // answer follows, before it was when none comes.
    std::vector<proto::InputTally> inputs;
    if (c.named) inputs.push_back({kInput, c.last_answered ? kWhole : had_before, kWrittenAtExit});
    const proto::Envelope exit = proto::record_envelope("exit", proto::ExitEvent{kSession, 3, std::move(inputs)});
    if (c.last_answered) return Answer{{exit, applied}};
    return Answer{{exit}};
  };
}

// The client's whole half of the stream as the handing over read it: the
// request, three input records, and its end.
std::string client_half(bool named) {
  std::string text = json::ndjson_encode(proto::AttachRecord{proto::AttachRequest{
      kSession, 0, proto::AttachIntent::Control, "bob", named ? std::optional<std::uint64_t>(kInput) : std::nullopt,
      std::nullopt}});
  for (std::uint64_t op = 1; op <= 3; ++op) {
    const std::string piece(kPiece, static_cast<char>('a' + op));
    text += json::ndjson_encode(proto::AttachRecord{proto::AttachInput{proto::base64_encode(piece), op}});
  }
  return text;
}

// The records the relay wrote to the client, and whether the last write
// ended its half.
struct Written {
  std::vector<proto::AttachRecord> records;
  bool ended = false;
};

Written written_to_client(ScriptedPeer& writer) {
  Written out;
  proto::AttachLineReader reader;
  for (const proto::Envelope& request : writer.requests()) {
    if (request.kind != "net-stream-send") continue;
    auto send = json::from_value<proto::NetStreamSendReq>(request.payload);
    EXPECT_TRUE(send);
    if (!send) continue;
    EXPECT_EQ(send->stream_id, kStream);
    EXPECT_FALSE(out.ended) << "a write after the end of the relay's half";
    auto bytes = proto::base64_decode(send->data_b64);
    EXPECT_TRUE(bytes);
    if (!bytes) continue;
    for (proto::AttachRecord& record :
         reader.feed(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
      out.records.push_back(std::move(record));
    out.ended = send->finish;
  }
  return out;
}

// The exit counts the input operation in flight when its "applied" follows
// within a little while, and leaves it out when none comes; what was
// written of a named input is the exit's figure, which the session took
// after the answer's.
TEST(AttachRelayExitOrder, TheExitBeforeTheLastInputsAnswerCountsTheChunkOnceConfirmed) {
  kyt::testing::KytEnv world;
  auto in_world = world.enter();
  const std::vector<ExitOrderCase> cases{
      {"named input, answer after the exit", true, true, {3, kWhole, kWrittenAtExit}},
      {"named input, no answer", true, false, {3, 2 * kPiece, kWrittenAtExit}},
      {"unnamed input, answer after the exit", false, true, {3, kWhole, std::nullopt}},
  };
  for (const ExitOrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto [stream_end, stream_far] = *platform::local_stream_pair();
    auto [session_end, session_far] = *platform::local_stream_pair();
    auto [writer_end, writer_far] = *platform::local_stream_pair();
    ScriptedPeer session_peer(std::move(session_far), session_script(c));
    ScriptedPeer writer_peer(std::move(writer_far), [](const proto::Envelope&) { return Answer{}; });
    auto stream_client = daemon::BrokerClient::over_stream(std::move(stream_end), 10s);
    auto session = daemon::BrokerClient::over_stream(std::move(session_end), 10s);
    auto writer = daemon::BrokerClient::over_stream(std::move(writer_end));
    ASSERT_TRUE(stream_client && session && writer);
    remote::HandedStream handed{*stream_client, kStream, client_half(c.named), true};

    auto end = relay_attach_session(handed, std::move(*session), std::move(*writer), "bob", std::string(64, 'a'),
                                    false, 0);
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(attach_end_debug(*end), "Exited(3)");
    writer_peer.wait_done();
    const Written written = written_to_client(writer_peer);
    EXPECT_TRUE(written.ended);
    ASSERT_FALSE(written.records.empty());
    const auto* exit = std::get_if<proto::AttachExit>(&written.records.back());
    ASSERT_NE(exit, nullptr) << "the last record is no exit";
    EXPECT_EQ(exit->code, c.expected.code);
    EXPECT_EQ(exit->delivered, c.expected.delivered) << "of " << kWhole << " bytes of input";
    EXPECT_EQ(exit->written, c.expected.written);
  }
}

}  // namespace exit_order
}  // namespace
}  // namespace kyt::brain
