#include "kyt-ipc/broker_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kyt-codec/base64.h"
#include "kyt-ipc/broker_fake.h"
#include "kyt-json/json_codec.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/net_stream_frame.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

using namespace std::chrono_literals;
using proto::Envelope;
using testing::Answer;
using testing::ScriptedPeer;

Envelope frame(std::string kind, json::Value payload = {}) {
  return Envelope::make(std::move(kind), std::move(payload));
}

Envelope output(std::uint64_t session, std::uint64_t seq, std::string_view text = "x") {
  return proto::record_envelope("output", proto::OutputEvent{session, seq, proto::base64_encode(text)});
}
Envelope stream_data(std::uint64_t stream, std::uint64_t seq, std::string_view text = "x") {
  return proto::record_envelope("net-stream-data", proto::NetStreamData{stream, seq, proto::base64_encode(text)});
}
Envelope presence(std::uint64_t seq) {
  proto::NetPresenceEvent e;
  e.seq = seq;
  e.kind = "connected";
  e.remote_id_hex = "ab";
  return proto::record_envelope("net-presence-event", e);
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A client on one end of a socket pair; the test writes the broker's frames
// on the other end.
struct Pair {
  explicit Pair(std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
    auto [a, b] = *platform::local_stream_pair();
    client.emplace(*BrokerClient::over_stream(std::move(a), deadline));
    broker.emplace(std::move(b));
  }
  void write(const Envelope& e) { ASSERT_TRUE(proto::write_ipc_frame(*broker, e)); }
  std::optional<BrokerClient> client;
  std::optional<platform::LocalStream> broker;
};

// A client talking to a scripted broker.
struct Scripted {
  explicit Scripted(testing::Script script, std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
    auto [a, b] = *platform::local_stream_pair();
    client.emplace(*BrokerClient::over_stream(std::move(a), deadline));
    peer.emplace(std::move(b), std::move(script));
  }
  std::optional<BrokerClient> client;
  std::optional<ScriptedPeer> peer;
};

std::uint64_t seq_of(const BrokerResult<BrokerEvent>& e) {
  if (auto* o = std::get_if<OutputFrame>(&*e)) return o->seq;
  if (auto* s = std::get_if<StreamDataFrame>(&*e)) return s->seq;
  if (auto* p = std::get_if<proto::NetPresenceEvent>(&*e)) return p->seq;
  return ~0ull;
}

// ---- cursors ----

TEST(BrokerClientCursors, SingleSessionOutputDropsRepeatsAndFailsOnGaps) {
  Pair p;
  p.client->set_output_cursor(5);
  for (auto s : {5, 5, 6, 8}) p.write(output(1, s));
  auto first = p.client->read_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<OutputFrame>(*first), (OutputFrame{1, 5, bytes("x")}));
  auto second = p.client->read_event();  // the repeated 5 is dropped
  ASSERT_TRUE(second);
  EXPECT_EQ(seq_of(second), 6u);
  auto gap = p.client->read_event();
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().kind, proto::IpcErrc::InvalidData);
  EXPECT_EQ(gap.error().message, "output gap: got seq 8 want 7");
  EXPECT_EQ(p.client->output_cursor(), 7u);  // a gap leaves the cursor where it was
}

TEST(BrokerClientCursors, ResyncAcceptsAnySeqOnce) {
  Pair p;
  p.client->set_output_resync(true);
  p.write(output(1, 1000));
  ASSERT_TRUE(p.client->read_event());
  EXPECT_EQ(p.client->output_cursor(), 1001u);
  EXPECT_FALSE(p.client->output_resync());
}

TEST(BrokerClientCursors, MultiSessionAcceptsJumpsAndNewSessions) {
  Pair p;
  p.client->set_session_cursor(3, 10);
  for (auto [session, seq] : std::vector<std::pair<int, int>>{{3, 9}, {3, 12}, {9, 500}, {9, 499}, {9, 501}}) {
    p.write(output(session, seq));
  }
  EXPECT_EQ(seq_of(p.client->read_event()), 12u);   // 9 dropped, 12 jumps ahead
  EXPECT_EQ(seq_of(p.client->read_event()), 500u);  // unknown session: any seq
  EXPECT_EQ(seq_of(p.client->read_event()), 501u);  // 499 dropped
  EXPECT_EQ(p.client->session_cursor(3), 13u);
  EXPECT_EQ(p.client->session_cursor(9), 502u);
}

TEST(BrokerClientCursors, StreamDataAndPresenceAreStrict) {
  Pair p;
  p.write(stream_data(4, 5));
  p.write(stream_data(4, 5));
  p.write(frame("net-stream-eof", json::to_value(proto::NetStreamEof{4, 6})));
  p.write(stream_data(4, 9));
  EXPECT_EQ(seq_of(p.client->read_event()), 5u);  // first frame starts the cursor
  auto eof = p.client->read_event();              // the repeat is dropped
  ASSERT_TRUE(eof);
  EXPECT_TRUE(std::holds_alternative<proto::NetStreamEof>(*eof));
  auto gap = p.client->read_event();
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message, "stream 4 gap: got seq 9 want 6");

  Pair q;
  for (auto s : {41, 41, 42, 44}) q.write(presence(s));
  EXPECT_EQ(seq_of(q.client->read_event()), 41u);  // the first is taken whatever its seq
  EXPECT_EQ(seq_of(q.client->read_event()), 42u);
  auto pgap = q.client->read_event();
  ASSERT_FALSE(pgap);
  EXPECT_EQ(pgap.error().message, "presence gap: got seq 44 want 43");
}

TEST(BrokerClientCursors, StreamDataReadsTheSameInEverySpelling) {
  // The broker's own form is decoded straight from the body; any other
  // spelling goes through the envelope, with the same result and cursor.
  for (const bool with_reader : {false, true}) {
    SCOPED_TRACE(with_reader ? "reader thread" : "no reader thread");
    Pair p(with_reader ? std::optional(10s) : std::nullopt);
    const std::string bodies[] = {
        proto::net_stream_data_body(4, 0, bytes("hi")),
        R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":4,"seq":1,"data_b64":"a\u0047k="}})",
        R"({"kind":"net-stream-data","protocol_version":1,"payload":{"seq":2,"stream_id":4,"data_b64":"aGk="}})",
        proto::net_stream_data_body(4, 2, bytes("hi")),  // a repeat: dropped
        R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":4,"seq":3,"data_b64":"a!=="}})",
    };
    for (const std::string& body : bodies) ASSERT_TRUE(proto::write_frame_body(*p.broker, body));
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
      auto e = p.client->read_event();
      ASSERT_TRUE(e) << e.error().message;
      EXPECT_EQ(std::get<StreamDataFrame>(*e), (StreamDataFrame{4, seq, bytes("hi")}));
    }
    auto bad = p.client->read_event();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid base64 in data_b64");
    EXPECT_EQ(p.client->stream_cursor(4), 4u);
  }
}

TEST(BrokerClientCursors, BadBase64FailsAfterTheCursorMoved) {
  Pair p;
  p.write(proto::record_envelope("output", proto::OutputEvent{1, 0, "!!!"}));
  auto bad = p.client->read_event();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, proto::IpcErrc::InvalidData);
  EXPECT_EQ(p.client->output_cursor(), 1u);
}

// ---- decoding ----

TEST(BrokerClientDecode, KindsOutsideTheTableAndOddPayloads) {
  Pair p;
  json::Value odd = json::Value::object();
  odd.set("weird", json::Value::array());
  p.write(frame("pong", odd));
  p.write(frame("net-dial-submitted", "not an object"));
  p.write(frame("applied"));  // null payload
  auto other = p.client->read_event();
  ASSERT_TRUE(other);
  const auto& env = std::get<OtherEvent>(*other).envelope;
  EXPECT_EQ(env.kind, "pong");
  EXPECT_EQ(env.payload, odd);
  auto submitted = p.client->read_event();
  ASSERT_TRUE(submitted);
  EXPECT_TRUE(std::holds_alternative<NetDialSubmittedEvent>(*submitted));
  auto applied = p.client->read_event();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, proto::IpcErrc::InvalidData);
}

TEST(BrokerClientDecode, ErrorFramesAreEventsNotFailures) {
  Pair p;
  p.write(proto::record_envelope("error", proto::ErrorEvent{"no such session 9"}));
  auto e = p.client->read_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<proto::ErrorEvent>(*e).message, "no such session 9");
}

// ---- reader thread and deadlines ----

TEST(BrokerClientReader, DeadlinesApplyOnlyToAnEmptyQueue) {
  Pair p(10s);
  p.write(frame("pong"));
  // Let the reader queue the frame, then read with a deadline long gone.
  std::this_thread::sleep_for(50ms);
  const auto past = std::chrono::steady_clock::now() - 1s;
  auto queued = p.client->read_event(past);
  ASSERT_TRUE(queued);
  EXPECT_TRUE(std::holds_alternative<OtherEvent>(*queued));
  auto empty = p.client->read_event(past);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, proto::IpcErrc::TimedOut);
  EXPECT_EQ(empty.error().message, kReadDeadlineElapsed);
}

TEST(BrokerClientReader, AClosedConnectionEndsTheReader) {
  Pair p(10s);
  p.write(frame("pong"));
  p.broker.reset();  // the broker goes away
  EXPECT_TRUE(p.client->read_event());
  auto eof = p.client->read_event();  // the reader's own read failure
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind, proto::IpcErrc::UnexpectedEof);
  auto ended = p.client->read_event();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, proto::IpcErrc::UnexpectedEof);
  EXPECT_EQ(ended.error().message, kReaderEnded);
}

TEST(BrokerClientReader, DirectClientIgnoresTheDeadline) {
  Pair p;
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    p.write(frame("pong"));
  });
  auto e = p.client->read_event(std::chrono::steady_clock::now() - 1s);
  later.join();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<OtherEvent>(*e));
}

// A bounded reader leaves frames in the socket once its queue is full, so
// the broker's writes stall instead of this process's memory growing; what
// was held back is read later, in order, nothing lost.
TEST(BrokerClientReader, ABoundedQueueHoldsBackTheBrokersWritesUntilFramesAreTaken) {
  auto [a, b] = *platform::local_stream_pair();
  auto client = BrokerClient::over_stream(std::move(a), 10s, 2);
  ASSERT_TRUE(client);
  constexpr int kFrames = 24;
  const std::string big(512 * 1024, 'z');  // far more than the socket buffers hold together
  std::atomic<int> written{0};
  std::thread broker([&] {
    for (int i = 0; i < kFrames; ++i) {
      if (!proto::write_ipc_frame(b, stream_data(7, static_cast<std::uint64_t>(i), big))) return;
      ++written;
    }
  });
  ASSERT_TRUE(client->net_stream_subscribe(7, 0));
  // Wait until the writer stops making progress (or is done).
  int seen = -1;
  for (int i = 0; i < 50 && written.load() != seen; ++i) {
    seen = written.load();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT(written.load(), kFrames / 2);  // stuck long before the end
  for (int i = 0; i < kFrames; ++i) {
    auto e = client->read_event();
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(seq_of(e), static_cast<std::uint64_t>(i));
  }
  broker.join();
  EXPECT_EQ(written.load(), kFrames);
}

TEST(BrokerClientReader, DroppingTheClientClosesTheConnection) {
  auto [a, b] = *platform::local_stream_pair();
  {
    auto client = BrokerClient::over_stream(std::move(a), 10s);
    ASSERT_TRUE(client);
  }
  char c;
  auto got = b.read_some(&c, 1);  // the reader's handle went with the client
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
}

// ---- operations ----

TEST(BrokerClientOps, InputNeedsAnActiveSessionAndSpawnSetsIt) {
  Scripted s([](const Envelope& r) {
    if (r.kind == "spawn") return Answer{{output(1, 0), proto::record_envelope("spawned", proto::Spawned{42, 7})}};
    return Answer{};
  });
  auto none = s.client->input(bytes("ls\r"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, proto::IpcErrc::NotFound);
  EXPECT_EQ(none.error().message, "no active session");
  EXPECT_FALSE(s.client->resize(24, 80));

  proto::SpawnReq spawn;
  spawn.program = "cat";
  auto spawned = s.client->spawn(spawn);
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->session_id, 42u);
  EXPECT_EQ(s.client->active_session(), 42u);
  ASSERT_TRUE(s.client->input(bytes("hi"), OpTag{9, proto::Minter::Cli}, false));
  ASSERT_TRUE(s.client->resize(30, 100));
  // Nothing was sent for the refused input; the input carries the session.
  s.client.reset();
  s.peer->wait_done();
  auto sent = s.peer->requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].kind, "spawn");
  auto input = json::from_value<proto::InputReq>(sent[1].payload);
  ASSERT_TRUE(input);
  EXPECT_EQ(*input, (proto::InputReq{42, proto::base64_encode("hi"), 9, proto::Minter::Cli, false}));
  EXPECT_EQ(json::from_value<proto::ResizeReq>(sent[2].payload), (proto::ResizeReq{42, 30, 100}));
}

TEST(BrokerClientOps, NetStreamSendWaitsOnlyForItsOwnOpId) {
  Scripted s([](const Envelope& r) {
    if (r.kind != "net-stream-send") return Answer{};
    auto req = json::from_value<proto::NetStreamSendReq>(r.payload);
    if (!req->op_id) return Answer{{proto::record_envelope("net-sent", proto::NetSent{req->stream_id, 1, true})}};
    return Answer{{proto::record_envelope("net-sent", proto::NetSent{req->stream_id, *req->op_id - 1, true}),
                   proto::record_envelope("net-sent", proto::NetSent{req->stream_id, *req->op_id, false})}};
  });
  auto plain = s.client->net_stream_send(3, bytes("a"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_value());
  auto tagged = s.client->net_stream_send(3, bytes("b"), OpTag{7, proto::Minter::Pump}, true);
  ASSERT_TRUE(tagged);
  ASSERT_TRUE(tagged->has_value());
  EXPECT_EQ((*tagged)->op_id, 7u);
  EXPECT_FALSE((*tagged)->applied_now);
  // Without an op the request carries neither op_id nor minter.
  const auto sent = s.peer->requests();
  EXPECT_EQ(sent[0].payload.find("op_id"), nullptr);
  EXPECT_EQ(sent[0].payload.find("minter"), nullptr);
  EXPECT_EQ(sent[1].payload.find("minter")->as_string(), "pump");
}

TEST(BrokerClientOps, ErrorAnswers) {
  Scripted s([](const Envelope& r) {
    return Answer{{proto::record_envelope("error", proto::ErrorEvent{"nope: " + r.kind})}};
  });
  auto evicts = s.client->stall_evicts();
  ASSERT_TRUE(evicts);
  EXPECT_FALSE(evicts->has_value());
  auto image = s.client->broker_image();
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->has_value());
  auto sessions = s.client->sessions();
  ASSERT_FALSE(sessions);
  EXPECT_EQ(sessions.error().kind, proto::IpcErrc::Io);
  EXPECT_EQ(sessions.error().message, "nope: sessions");
  auto restart = s.client->brain_restart();
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().message, "nope: brain-restart");
  auto apply = s.client->adapter_apply({"a", "s", "i"});
  ASSERT_FALSE(apply);
  EXPECT_EQ(apply.error().message, "nope: adapter-apply");
}

TEST(BrokerClientOps, RawReadersSkipOtherFramesWithoutMovingCursors) {
  Scripted s([](const Envelope& r) {
    if (r.kind == "adapter-apply") return Answer{{output(1, 3), frame("applied")}};
    if (r.kind == "stall-evicts") {
      return Answer{{frame("pong"), proto::record_envelope("stall-evicts-reply", proto::StallEvictsReply{2, 99})}};
    }
    return Answer{{frame("broker-image-reply", json::to_value(proto::BrokerImageReply{"v7"}))}};
  });
  ASSERT_TRUE(s.client->adapter_apply({"a", "s", "i"}));
  EXPECT_EQ(s.client->output_cursor(), 0u);
  auto evicts = s.client->stall_evicts();
  ASSERT_TRUE(evicts);
  EXPECT_EQ(*evicts, (std::optional<proto::StallEvictsReply>(proto::StallEvictsReply{2, 99})));
  auto image = s.client->broker_image();
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, std::optional<std::string>("v7"));
}

TEST(BrokerClientOps, UndecodableAdapterErrorHasAFixedText) {
  Scripted s([](const Envelope&) { return Answer{{frame("error", "not an ErrorEvent")}}; });
  auto apply = s.client->adapter_apply({"a", "s", "i"});
  ASSERT_FALSE(apply);
  EXPECT_EQ(apply.error().message, "adapter apply failed");
}

TEST(BrokerClientOps, OtherKindAnswersAreDecodedByTheirOperation) {
  Scripted s([](const Envelope& r) {
    if (r.kind == "endpoint-input") {
      return Answer{{frame("brain-restarted", json::to_value(proto::BrainRestarted{true})),
                     frame("endpoint-injected", json::to_value(proto::EndpointInjected{"ep", true, false}))}};
    }
    if (r.kind == "brain-restart")
      return Answer{{frame("brain-restarted", json::to_value(proto::BrainRestarted{true}))}};
    if (r.kind == "pair-meet") {
      return Answer{{proto::record_envelope("pair-joined", proto::PairJoinReply{false, "no-seed-holder", {}, "d"})}};
    }
    return Answer{};
  });
  auto injected = s.client->endpoint_input("ep", bytes("hello"), true);
  ASSERT_TRUE(injected);
  EXPECT_TRUE(injected->delivered);
  auto restart = s.client->brain_restart();
  ASSERT_TRUE(restart);
  EXPECT_TRUE(*restart);
  auto meet = s.client->pair_meet({"home", false});
  ASSERT_TRUE(meet);
  ASSERT_TRUE(std::holds_alternative<proto::PairJoinReply>(*meet));
  EXPECT_EQ(std::get<proto::PairJoinReply>(*meet).klass, "no-seed-holder");
}

TEST(BrokerClientOps, SessionCursorsAndSubscriptions) {
  Scripted s([](const Envelope& r) {
    if (r.kind != "sessions") return Answer{};
    proto::SessionsReply reply;
    reply.sessions = {{3, "a", 17, std::nullopt}, {7, "b", 2, "rc"}};
    return Answer{{proto::record_envelope("sessions-reply", reply)}};
  });
  ASSERT_TRUE(s.client->subscribe({5, 40, proto::AttachIntent::Viewer, std::nullopt}));
  EXPECT_FALSE(s.client->session_cursor(5));  // single-session mode records nothing
  auto ids = resume_session_cursors(*s.client);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::uint64_t>{3, 7}));
  EXPECT_EQ(s.client->session_cursor(3), 17u);
  ASSERT_TRUE(s.client->subscribe({5, 40, proto::AttachIntent::Viewer, std::nullopt}));
  EXPECT_EQ(s.client->session_cursor(5), 40u);
  ASSERT_TRUE(s.client->net_stream_subscribe(11, 0));
  EXPECT_EQ(s.client->stream_cursor(11), 0u);
}

TEST(BrokerClientOps, NoSessionsKeepsSingleSessionMode) {
  Scripted s(
      [](const Envelope&) { return Answer{{proto::record_envelope("sessions-reply", proto::SessionsReply{})}}; });
  auto ids = resume_session_cursors(*s.client);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_FALSE(s.client->multi_session());
}

TEST(BrokerClientOps, DeadlineBoundOperationsTimeOut) {
  Scripted s([](const Envelope&) { return Answer{}; }, 40ms);
  auto dial = s.client->net_dial(json::Value("ab"));
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().kind, proto::IpcErrc::TimedOut);
  EXPECT_EQ(dial.error().message, kReadDeadlineElapsed);
  // A broker that never lists its sessions does not hold the caller either.
  auto sessions = s.client->sessions();
  ASSERT_FALSE(sessions);
  EXPECT_EQ(sessions.error().kind, proto::IpcErrc::TimedOut);
  EXPECT_EQ(sessions.error().message, kReadDeadlineElapsed);
  auto budget = read_event_within_budget(*s.client, std::chrono::steady_clock::now());
  ASSERT_FALSE(budget);
  EXPECT_EQ(budget.error().kind, proto::IpcErrc::Io);
  EXPECT_EQ(budget.error().message,
            "peer reply-read: no progress within budget \u2014 dropping peer (brain IPC read deadline elapsed)");
  EXPECT_TRUE(peer_read_deadline(*s.client));
  Pair direct;
  EXPECT_FALSE(peer_read_deadline(*direct.client));
}

// Another stream's data and end pass by; the stream's own chunks come in
// order, then its end gives the caller's text. An "error" event ends it too.
TEST(BrokerClientOps, PeerStreamReaderYieldsOnlyItsStreamUntilItsEnd) {
  Envelope eof_of_4 = frame("net-stream-eof", json::to_value(proto::NetStreamEof{4, 1}));
  Envelope eof_of_7 = frame("net-stream-eof", json::to_value(proto::NetStreamEof{7, 2}));
  struct Case {
    const char* name;
    std::vector<Envelope> frames;
    std::vector<std::string> chunks;
    std::string failure;
  };
  const std::vector<Case> cases{
      {"own end", {stream_data(4, 0, "other"), stream_data(7, 0, "a"), eof_of_4, stream_data(7, 1, "b"), eof_of_7},
       {"a", "b"}, "stream done early"},
      {"error event", {stream_data(7, 0, "a"), proto::record_envelope("error", proto::ErrorEvent{"broken"})},
       {"a"}, "broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    for (const Envelope& e : c.frames) p.write(e);
    PeerStreamReader reader(*p.client, 7, "stream done early");
    for (const std::string& chunk : c.chunks) {
      auto got = reader.next();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, chunk);
    }
    auto end = reader.next();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, c.failure);
  }
}

// ---- the real socket ----

TEST(BrokerClientConnect, ConnectsWithHelloAndFailsWhenNobodyServes) {
  kyt::testing::TempDir dir;
  auto nobody = BrokerClient::connect_in(dir.path(), "kyt-daemon-broker-0000000000000000.sock");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind, proto::IpcErrc::NotFound);

  testing::FakeBroker broker(dir.path(), "b.sock", [](const Envelope& r) {
    if (r.kind != "net-status") return Answer{};
    proto::NetStatusReply reply;
    reply.enabled = true;
    reply.node_id_hex = "beef";
    return Answer{{proto::record_envelope("net-status-reply", reply)}};
  });
  auto client = BrokerClient::connect_with_reader_in(dir.path(), "b.sock", 5s);
  ASSERT_TRUE(client);
  auto status = client->net_status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->enabled);
  EXPECT_EQ(status->node_id_hex, "beef");
  EXPECT_TRUE(broker.hello_ok());
}

}  // namespace
}  // namespace kyt::daemon
