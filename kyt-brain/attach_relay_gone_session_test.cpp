// The attach relay against a scripted broker that answers "no such session"
// at the moments a real broker leaves to a race with the program's end: a
// subscribe that comes after the end hears of no exit, so the attach ends
// at once; a request refused after a granted subscription is followed by
// the exit, which the attach waits for.
#include <gtest/gtest.h>

#include <functional>
#include <future>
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
namespace gone_session {

using daemon::testing::Answer;
using daemon::testing::Script;
using daemon::testing::ScriptedPeer;
using namespace std::chrono_literals;

constexpr std::uint64_t kSession = 7;
constexpr std::uint64_t kStream = 5;
constexpr std::uint64_t kInput = 42;
constexpr std::string_view kTyped = "twelve bytes";

proto::Envelope no_such_session() {
  return proto::record_envelope("error", proto::ErrorEvent{"no such session 7"});
}

// A controller's request naming its input, one input record, and the end
// of the client's half.
std::string controller_half() {
  return json::ndjson_encode(proto::AttachRecord{proto::AttachRequest{
             kSession, 0, proto::AttachIntent::Control, "bob", kInput, std::nullopt}}) +
         json::ndjson_encode(proto::AttachRecord{proto::AttachInput{proto::base64_encode(kTyped), 1}});
}
std::string viewer_half() {
  return json::ndjson_encode(
      proto::AttachRecord{proto::AttachRequest{kSession, 0, proto::AttachIntent::Viewer, "bob", std::nullopt, std::nullopt}});
}

// The subscribe finds no session: the program ended before it came.
Answer subscribe_refused(const proto::Envelope& request) {
  if (request.kind == "subscribe") return Answer{{no_such_session()}};
  return {};
}

// A viewer is granted, then evicted; its re-join finds no session.
Script evicted_then_gone() {
  auto subscribes = std::make_shared<int>(0);
  return [subscribes](const proto::Envelope& request) -> Answer {
    if (request.kind != "subscribe") return {};
    if (++*subscribes > 1) return Answer{{no_such_session()}};
    return Answer{{proto::record_envelope("subscribed", proto::SubscribedReply{kSession, proto::SubscribeViewer{}}),
                   proto::record_envelope("viewer_evicted", proto::ViewerEvictedEvent{kSession})}};
  };
}

// A controller is granted and its input queued; the program ends before it
// was written all of it, and the question how far it got is answered "no
// such session" just before the exit, which this connection still gets.
Script granted_then_ended() {
  return [](const proto::Envelope& request) -> Answer {
    if (request.kind == "subscribe")
      return Answer{{proto::record_envelope("subscribed", proto::SubscribedReply{kSession, proto::SubscribeController{}})}};
    if (request.kind == "input") {
      auto input = json::from_value<proto::InputReq>(request.payload);
      if (!input || !input->op_id) return {};
      const proto::InputTally tally{kInput, kTyped.size(), 0};
      return Answer{{proto::record_envelope("applied", proto::AppliedEvent{kSession, *input->op_id, true, tally})}};
    }
    if (request.kind == "input-progress") {
      return Answer{{no_such_session(),
                     proto::record_envelope("exit", proto::ExitEvent{kSession, 3, {{kInput, kTyped.size(), 5}}})}};
    }
    return {};
  };
}

struct GoneCase {
  const char* what;
  std::function<std::string()> half;
  bool half_ended;
  Script script;
  std::string end;                      // attach_end_debug of the relay's end
  std::vector<proto::AttachRecord> to_client;  // every record written to the client, in order
};

std::vector<proto::AttachRecord> written_to_client(ScriptedPeer& writer) {
  std::vector<proto::AttachRecord> out;
  proto::AttachLineReader reader;
  bool ended = false;
  for (const proto::Envelope& request : writer.requests()) {
    if (request.kind != "net-stream-send") continue;
    auto send = json::from_value<proto::NetStreamSendReq>(request.payload);
    auto bytes = send ? proto::base64_decode(send->data_b64) : std::nullopt;
    if (!bytes) {
      ADD_FAILURE() << "undecodable write to the client";
      continue;
    }
    EXPECT_FALSE(ended) << "a write after the end of the relay's half";
    for (proto::AttachRecord& record :
         reader.feed(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
      out.push_back(std::move(record));
    ended = send->finish;
  }
  EXPECT_TRUE(ended) << "the relay's half was not ended";
  return out;
}

TEST(AttachRelayGoneSession, ASubscribeThatFindsNoSessionEndsTheAttachAndARefusedRequestWaitsForTheExit) {
  kyt::testing::KytEnv world;
  auto in_world = world.enter();
  const proto::AttachRecord skipped{
      proto::AttachOutput{0, proto::base64_encode(std::string_view(kViewerSkippedNotice))}};
  const std::vector<GoneCase> cases{
      {"an attach whose subscribe comes after the end",
       controller_half,
       true,
       subscribe_refused,
       "Refused",
       {proto::AttachProgress{0, 0}, proto::AttachRefused{"no live session here", 0}}},
      {"a viewer re-joining after it fell behind",
       viewer_half,
       false,
       evicted_then_gone(),
       "Exited(none)",
       {skipped, proto::AttachExit{std::nullopt, std::nullopt, std::nullopt}}},
      {"a controller whose progress question came after the end",
       controller_half,
       true,
       granted_then_ended(),
       "Exited(3)",
       {proto::AttachProgress{0, 0}, proto::AttachProgress{kTyped.size(), 0},
        proto::AttachExit{3, kTyped.size(), 5}}},
  };
  for (const GoneCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto [stream_end, stream_far] = *platform::local_stream_pair();
    auto [session_end, session_far] = *platform::local_stream_pair();
    auto [writer_end, writer_far] = *platform::local_stream_pair();
    auto session_peer = std::make_unique<ScriptedPeer>(std::move(session_far), c.script);
    ScriptedPeer writer_peer(std::move(writer_far), [](const proto::Envelope&) { return Answer{}; });
    auto stream_client = daemon::BrokerClient::over_stream(std::move(stream_end), 10s);
    auto session = daemon::BrokerClient::over_stream(std::move(session_end), 10s);
    auto writer = daemon::BrokerClient::over_stream(std::move(writer_end));
    ASSERT_TRUE(stream_client && session && writer);
    remote::HandedStream handed{*stream_client, kStream, c.half(), c.half_ended};
    auto relayed = std::async(std::launch::async, [&] {
      return relay_attach_session(handed, std::move(*session), std::move(*writer), "bob", std::string(64, 'a'), false,
                                  0);
    });
    // An attach still waiting for an exit that never comes is ended by
    // closing the session's connection under it.
    if (relayed.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the attach did not end";
      session_peer.reset();
    }
    auto end = relayed.get();
    EXPECT_TRUE(end) << end.error().message;
    if (!end) continue;  // the other cases still run
    EXPECT_EQ(attach_end_debug(*end), c.end);
    writer_peer.wait_done();
    EXPECT_EQ(written_to_client(writer_peer), c.to_client);
  }
}

}  // namespace gone_session
}  // namespace
}  // namespace kyt::brain
