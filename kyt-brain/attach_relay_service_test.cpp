// The attach relay through a real broker hosting real sessions, whose
// network host pipes each stream to its twin: the client's writers on the
// opened stream, the dispatcher's Attach route on the twin.
#include "kyt-brain/attach_relay_service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "kyt-brain/node_ids_test_support.h"
#include "kyt-brain/pipe_net_host_test_support.h"
#include "kyt-brain/startup_resume_gate.h"
#include "kyt-broker/broker_test_support.h"
#include "kyt-codec/base64.h"
#include "kyt-identity/access_store.h"
#include "kyt-json/json_reader.h"
#include "kyt-json/ndjson.h"
#include "kyt-platform/local_socket.h"
#include "kyt-proto/attach_record.h"
#include "kyt-remote/stream_clients.h"
#include "kyt-remote/stream_read.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_record.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::brain {
namespace {

namespace fs = std::filesystem;
using daemon::testing::BrokerFixture;
using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The client's half of one attach stream.
class AttachClient {
 public:
  AttachClient(const std::string& socket, std::uint64_t session, proto::AttachIntent intent,
               std::optional<std::string> endpoint, std::uint64_t from_seq = 0,
               std::optional<remote::AttachInputPlace> input = std::nullopt)
      : client_(*daemon::BrokerClient::connect_with_reader(socket, 30s)) {
    auto conn = client_.net_dial_loopback();
    EXPECT_TRUE(conn);
    auto stream = remote::open_attach_stream(client_, conn->conn_id, session, from_seq, ++next_op_, proto::Minter::Rc,
                                             intent, std::move(endpoint), input);
    EXPECT_TRUE(stream) << stream.error().message;
    stream_ = *stream;
    EXPECT_TRUE(client_.net_stream_subscribe(stream_, 0));
  }
  void type(std::string_view text) { EXPECT_TRUE(remote::send_attach_input(client_, stream_, bytes_of(text), ++next_op_)); }
  void resize(std::uint16_t rows, std::uint16_t cols) {
    EXPECT_TRUE(remote::send_attach_resize(client_, stream_, rows, cols));
  }
  void close() { EXPECT_TRUE(client_.net_stream_send(stream_, {}, std::nullopt, true)); }
  bool send_record(const proto::AttachRecord& record) {
    return static_cast<bool>(remote::send_on_stream(client_, stream_, json::ndjson_encode(record), false));
  }

  // Reads records until `enough` holds or the stream ends (false then).
  bool read_until(const std::function<bool()>& enough) {
    while (!enough()) {
      if (ended_) return false;
      auto event = client_.read_event(std::chrono::steady_clock::now() + 20s);
      if (!event) return false;
      if (auto* data = std::get_if<daemon::StreamDataFrame>(&*event); data && data->stream_id == stream_) {
        for (proto::AttachRecord& r : reader_.feed(std::string_view(reinterpret_cast<const char*>(data->data.data()),
                                                                    data->data.size()))) {
          // Session records are kept apart, with how many records came
          // before each.
          if (auto* session = std::get_if<proto::AttachSession>(&r)) {
            runs_.emplace_back(session->run, records_.size());
            continue;
          }
          if (auto* out = std::get_if<proto::AttachOutput>(&r)) {
            auto b = proto::base64_decode(out->data_b64);
            output_.append(b->begin(), b->end());
          }
          records_.push_back(std::move(r));
        }
      } else if (auto* eof = std::get_if<proto::NetStreamEof>(&*event); eof && eof->stream_id == stream_) {
        ended_ = true;
      }
    }
    return true;
  }
  bool saw(std::string_view text) {
    return read_until([&] { return output_.find(text) != std::string::npos; });
  }
  bool read_to_end() { return read_until([&] { return ended_; }); }
  // Whether the stream ends within `wait`.
  bool ends_within(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!ended_ && std::chrono::steady_clock::now() < until) {
      auto event = client_.read_event(until);
      if (!event) break;
      if (auto* eof = std::get_if<proto::NetStreamEof>(&*event); eof && eof->stream_id == stream_) ended_ = true;
    }
    return ended_;
  }

  const std::vector<proto::AttachRecord>& records() const { return records_; }
  const std::vector<std::pair<std::string, std::size_t>>& runs() const { return runs_; }
  const std::string& output() const { return output_; }

 private:
  daemon::BrokerClient client_;
  std::uint64_t stream_ = 0;
  static inline std::uint64_t next_op_ = 0;
  proto::AttachLineReader reader_;
  std::vector<proto::AttachRecord> records_;
  std::vector<std::pair<std::string, std::size_t>> runs_;
  std::string output_;
  bool ended_ = false;
};

class AttachRelayTest : public BrokerFixture {
 protected:
  void SetUp() override {
    BrokerFixture::SetUp();
    ASSERT_TRUE(broker_->attach_net_host(host_));
    fs::remove(store::identity_dir() / "trust" / "access.json");
    fs::remove_all(store::perch_dir("bob"));
    perch_ = make_perch("bob");
    // A perch whose listener is online: its rest state starts active.
    auto info = store::read_info_json(perch_);
    ASSERT_TRUE(info);
    info->status = "online";
    ASSERT_TRUE(store::write_info_json(perch_, *info));
  }

  std::uint64_t host(daemon::testing::TestBrokerClient& owner, const std::vector<std::string>& argv) {
    auto spawned = owner.spawn(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), "bob");
    EXPECT_TRUE(spawned);
    return spawned ? spawned->session_id : 0;
  }
  // Serves the next attach stream through the route on its own thread.
  void serve_next() {
    served_ = std::async(std::launch::async, [this] {
      const std::uint64_t twin = host_->wait_twin();
      // A serving connection as the dispatcher hands it over: a reader
      // client whose queue is bounded.
      auto route_conn = daemon::BrokerClient::connect_with_reader(broker_->socket_name, kFirstLineBound,
                                                                  kHandedQueueFrames);
      // The first line as the dispatcher peeks at it.
      std::string text;
      EXPECT_TRUE(kyt::testing::eventually([&] {
        text = host_->sent_on(twin - testing::PipeNetHost::kTwinOffset).first;
        return text.find('\n') != std::string::npos;
      }));
      auto first = json::parse(std::string_view(text).substr(0, text.find('\n')));
      EXPECT_TRUE(first);
      ServeInput input;
      input.broker_socket = broker_->socket_name;
      input.stream_id = twin;
      input.peer_hex = kPeer;
      auto stream = remote::subscribe_handed(*route_conn, twin, 0);
      EXPECT_TRUE(stream);
      return outcome_debug_text(serve_attach_route(*stream, input, *first));
    });
  }
  std::string outcome() { return served_.get(); }
  std::string rest_state() {
    auto info = store::read_info_json(perch_);
    return info && info->rest_state ? *info->rest_state : "";
  }

  std::shared_ptr<testing::PipeNetHost> host_ = std::make_shared<testing::PipeNetHost>();
  fs::path perch_;
  std::future<std::string> served_;
};

TEST_F(AttachRelayTest, InputTypedBeforeControlArrivesInOrderAndDetachingLeavesTheEndpointDormant) {
  auto owner = client();
  const std::uint64_t session = host(owner, {"cat"});
  serve_next();
  AttachClient attach(broker_->socket_name, session, proto::AttachIntent::Control, "bob");
  attach.type("first\n");
  attach.type("second\n");
  ASSERT_TRUE(attach.saw("second\r\n")) << attach.output();
  EXPECT_LT(attach.output().find("first"), attach.output().find("second"));
  attach.close();
  EXPECT_TRUE(attach.read_to_end());
  EXPECT_EQ(outcome(), R"x(Served("attach: Detached"))x");
  EXPECT_EQ(rest_state(), "dormant");
}

TEST_F(AttachRelayTest, TheExitReachesTheClientAsItsLastRecord) {
  auto owner = client();
  const std::uint64_t session = host(owner, {"sh", "-c", "read x; exit 3"});
  serve_next();
  AttachClient attach(broker_->socket_name, session, proto::AttachIntent::Take, std::nullopt);
  attach.type("go\n");
  ASSERT_TRUE(attach.read_to_end());
  ASSERT_FALSE(attach.records().empty());
  // With the count of the input that went in: all of it.
  EXPECT_EQ(attach.records().back(), (proto::AttachRecord{proto::AttachExit{3, 3}}));
  EXPECT_EQ(outcome(), R"x(Served("attach: Exited(3)"))x");
}

TEST_F(AttachRelayTest, ResizesOfZeroAreDroppedAndOthersReachTheSession) {
  auto owner = client();
  const std::uint64_t session = host(owner, {"sh"});
  serve_next();
  AttachClient attach(broker_->socket_name, session, proto::AttachIntent::Control, "bob");
  attach.type("echo ready\n");
  ASSERT_TRUE(attach.saw("ready\r\n"));
  attach.resize(0, 0);
  attach.resize(31, 0);
  attach.resize(30, 100);
  attach.type("stty size\n");
  EXPECT_TRUE(attach.saw("30 100")) << attach.output();
  attach.close();
  EXPECT_TRUE(attach.read_to_end());
  EXPECT_EQ(outcome(), R"x(Served("attach: Detached"))x");
}

TEST_F(AttachRelayTest, AViewerSeesOutputAndSizeButItsInputGoesNowhere) {
  auto owner = client();
  const std::uint64_t session = host(owner, {"cat"});
  serve_next();
  AttachClient viewer(broker_->socket_name, session, proto::AttachIntent::Viewer, "bob");
  viewer.type("secret\n");
  // The owner keeps control and types a marker once the viewer is on.
  ASSERT_TRUE(viewer.read_until([&] { return !viewer.records().empty(); }));
  ASSERT_TRUE(owner.send_record("input", proto::InputReq{session, proto::base64_encode("marker\n"), {}, {}, false}));
  ASSERT_TRUE(viewer.saw("marker\r\n")) << viewer.output();
  EXPECT_EQ(viewer.output().find("secret"), std::string::npos);
  // The run it reached is told once, before anything else.
  auto rows = owner.sessions();
  ASSERT_TRUE(rows && rows->sessions.size() == 1u);
  EXPECT_EQ(viewer.runs(), (std::vector<std::pair<std::string, std::size_t>>{{rows->sessions[0].run, 0}}));
  EXPECT_TRUE(std::holds_alternative<proto::AttachSize>(viewer.records().front()));
  viewer.close();
  EXPECT_TRUE(viewer.read_to_end());
  EXPECT_EQ(outcome(), R"x(Served("attach: Detached"))x");
  EXPECT_EQ(rest_state(), "");
}

// A refusal is one refused record and then the end, so a client whose
// input already ended never reads it as the confirmation of that input.
TEST_F(AttachRelayTest, RefusalsEndWithOneRefusedRecordCountingTheInputDelivered) {
  auto owner = client();
  const std::uint64_t session = host(owner, {"cat"});
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string> endpoint;
    proto::AttachRefused record;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {"unknown endpoint", [] {}, "ghost", {"no live session here", std::nullopt},
       R"x(Served("attach refused: unlabeled/unknown session"))x"},
      {"access list", [] {
         fs::create_directories(store::identity_dir() / "trust");
         ASSERT_TRUE(store::AccessStore::update_at(store::identity_dir() / "trust" / "access.json",
                                                   [](store::AccessStore& s) {
                                                     s.grant_node("bob", std::string(64, 'c'));
                                                     return true;
                                                   }));
       }, "bob", {"this node is not on its access list", std::nullopt}, R"x(Served("attach: Refused"))x"},
      // The client's input ended before the answer: none of it went in.
      {"busy", [&] {
         fs::remove(store::identity_dir() / "trust" / "access.json");
         ASSERT_TRUE(owner.send_record("subscribe", proto::SubscribeReq{session, 0, proto::AttachIntent::Control,
                                                                        std::string("someone")}));
         ASSERT_TRUE(owner.read_kind("subscribed"));
       }, std::nullopt, {"controlled by someone", 0}, R"x(Served("attach: Refused"))x"},
  };
  for (const Case& c : cases) {
    c.arrange();
    serve_next();
    AttachClient attach(broker_->socket_name, session, proto::AttachIntent::Control, c.endpoint);
    attach.type("lost\n");
    attach.close();
    EXPECT_TRUE(attach.read_to_end()) << c.what;
    EXPECT_EQ(attach.records(), (std::vector<proto::AttachRecord>{c.record})) << c.what;
    EXPECT_EQ(outcome(), c.outcome) << c.what;
  }
  EXPECT_EQ(rest_state(), "");
}

// An attach that comes while this brain's start is still bringing back the
// sessions the last broker hosted (a reconnect across a stop and start)
// waits for that resume: it reaches the endpoint's session started
// meanwhile, and an endpoint the resume did not bring back is refused once
// it is over.
TEST_F(AttachRelayTest, AnAttachBeforeTheStartsResumeWaitsForTheSessionItBringsBack) {
  struct Settled {
    ~Settled() { startup_resume_gate().settle(); }
  } settled;
  auto owner = client();
  startup_resume_gate().begin();
  serve_next();
  AttachClient early(broker_->socket_name, 0, proto::AttachIntent::Control, "bob");
  EXPECT_FALSE(early.ends_within(2s)) << "refused before the resume was over";
  host(owner, {"cat"});
  startup_resume_gate().settle();
  early.type("back\n");
  ASSERT_TRUE(early.saw("back\r\n")) << early.output();
  early.close();
  EXPECT_TRUE(early.read_to_end());
  EXPECT_EQ(outcome(), R"x(Served("attach: Detached"))x");

  startup_resume_gate().begin();
  serve_next();
  AttachClient gone(broker_->socket_name, 0, proto::AttachIntent::Control, "ghost");
  EXPECT_FALSE(gone.ends_within(1s));
  startup_resume_gate().settle();
  EXPECT_TRUE(gone.read_to_end());
  EXPECT_EQ(gone.records(),
            (std::vector<proto::AttachRecord>{proto::AttachRefused{"no live session here", std::nullopt}}));
  EXPECT_EQ(outcome(), R"x(Served("attach refused: unlabeled/unknown session"))x");
}

// The dispatcher checked the first request only: a second one on the same
// stream, naming another session, reaches nothing of that session.
TEST_F(AttachRelayTest, ASecondRequestNamingAnotherSessionIsRefused) {
  auto owner = client();
  const std::uint64_t first = host(owner, {"cat"});
  auto other = owner.spawn("sh", {"-c", "echo other-session; exec cat"}, "carol");
  ASSERT_TRUE(other);
  serve_next();
  AttachClient attach(broker_->socket_name, first, proto::AttachIntent::Control, std::nullopt);
  ASSERT_TRUE(attach.send_record(proto::AttachRequest{other->session_id, 0, proto::AttachIntent::Take, std::nullopt}));
  attach.type("after\n");
  // Records are handled in order: once the input after the second request
  // came back, that request was handled too.
  ASSERT_TRUE(attach.saw("after\r\n")) << attach.output();
  auto sessions = owner.sessions();
  ASSERT_TRUE(sessions);
  for (const proto::SessionInfo& row : sessions->sessions)
    if (row.session_id == other->session_id) {
      EXPECT_EQ(row.controller_by, std::nullopt) << "the second request took it";
    }
  attach.close();
  EXPECT_TRUE(attach.read_to_end());
  EXPECT_EQ(attach.output().find("other-session"), std::string::npos) << attach.output();
  EXPECT_EQ(outcome(), R"x(Served("attach: Detached"))x");
}

// A terminal's attach whose client left (its half ended) before its stream
// was served joins nothing: the controller attached after it from the same
// node keeps control and hears of no takeover. So also when the end has not
// reached the relay's connection yet as it starts, only the request.
TEST_F(AttachRelayTest, AnAttachWhoseClientLeftBeforeItWasServedNeverTakesControl) {
  auto owner = client();
  const std::uint64_t session = host(owner, {"cat"});
  for (const bool end_on_its_way : {false, true}) {
    SCOPED_TRACE(end_on_its_way ? "the end on its way" : "the end read");
    AttachClient left(broker_->socket_name, session, proto::AttachIntent::Control, "bob");
    left.close();
    const std::uint64_t left_twin = host_->wait_twin();
    serve_next();
    AttachClient live(broker_->socket_name, session, proto::AttachIntent::Control, "bob");
    live.type("one\n");
    ASSERT_TRUE(live.saw("one\r\n")) << live.output();

    // The stream that waited is served now, its request read, and its end
    // too unless it is still on its way.
    host_->hold_ends_until_listed = end_on_its_way;
    auto route_conn =
        daemon::BrokerClient::connect_with_reader(broker_->socket_name, kFirstLineBound, kHandedQueueFrames);
    auto session_conn = daemon::BrokerClient::connect_with_reader(broker_->socket_name, 10000ms, kHandedQueueFrames);
    auto writer = daemon::BrokerClient::connect(broker_->socket_name);
    ASSERT_TRUE(route_conn && session_conn && writer);
    auto stream = remote::subscribe_handed(*route_conn, left_twin, 0);
    ASSERT_TRUE(stream);
    auto end = remote::read_handed_stream(*stream, 5000ms, [&](std::string_view chunk) {
      stream->received.append(chunk);
      return end_on_its_way && stream->received.find('\n') != std::string::npos;
    });
    ASSERT_TRUE(end && *end == (end_on_its_way ? remote::StreamEnd::Settled : remote::StreamEnd::Eof));
    stream->ended = !end_on_its_way;
    auto relaying = std::async(std::launch::async, [&] {
      return relay_attach_session(*stream, std::move(*session_conn), std::move(*writer), "bob", kPeer, true, session);
    });
    // A relay that did not wait for the end it was told of relays on.
    if (relaying.wait_for(5s) != std::future_status::ready) ADD_FAILURE() << "the relay did not ask for the end";
    host_->hold_ends_until_listed = false;
    host_->release_held_ends();
    auto relayed = relaying.get();
    ASSERT_TRUE(relayed) << relayed.error().message;
    EXPECT_EQ(attach_end_debug(*relayed), "Detached");

    live.type("two\n");
    ASSERT_TRUE(live.saw("two\r\n")) << live.output();
    for (const proto::AttachRecord& record : live.records())
      EXPECT_FALSE(std::holds_alternative<proto::AttachDisplaced>(record));
    live.close();
    EXPECT_TRUE(live.read_to_end());
    EXPECT_EQ(outcome(), R"x(Served("attach: Detached"))x");
  }
}

// An attach resuming an input that the session lacks up to where it resumes
// (its program was started again meanwhile) is refused before it joins: the
// controller attached from the same node meanwhile keeps control, and its
// input still goes in.
TEST_F(AttachRelayTest, AResumeTheSessionCannotTakeIsRefusedAndDisplacesNoOne) {
  auto owner = client();
  const std::uint64_t session = host(owner, {"cat"});
  serve_next();
  AttachClient live(broker_->socket_name, session, proto::AttachIntent::Control, "bob");
  live.type("one\n");
  ASSERT_TRUE(live.saw("one\r\n")) << live.output();

  AttachClient resumed(broker_->socket_name, session, proto::AttachIntent::Control, "bob", 0,
                       remote::AttachInputPlace{46, 500});
  const std::uint64_t twin = host_->wait_twin();
  auto route_conn =
      daemon::BrokerClient::connect_with_reader(broker_->socket_name, kFirstLineBound, kHandedQueueFrames);
  auto session_conn = daemon::BrokerClient::connect_with_reader(broker_->socket_name, 10000ms, kHandedQueueFrames);
  auto writer = daemon::BrokerClient::connect(broker_->socket_name);
  ASSERT_TRUE(route_conn && session_conn && writer);
  auto stream = remote::subscribe_handed(*route_conn, twin, 0);
  ASSERT_TRUE(stream);
  auto first = remote::read_handed_stream(*stream, 5000ms, [&](std::string_view chunk) {
    stream->received.append(chunk);
    return stream->received.find('\n') != std::string::npos;
  });
  ASSERT_TRUE(first && *first == remote::StreamEnd::Settled);
  auto relaying = std::async(std::launch::async, [&] {
    return relay_attach_session(*stream, std::move(*session_conn), std::move(*writer), "bob", kPeer, true, session);
  });
  if (relaying.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the resume was taken in";
    resumed.close();
  }
  auto relayed = relaying.get();
  ASSERT_TRUE(relayed) << relayed.error().message;
  EXPECT_EQ(attach_end_debug(*relayed), "Refused");
  ASSERT_TRUE(resumed.read_to_end());
  EXPECT_EQ(resumed.records(),
            (std::vector<proto::AttachRecord>{proto::AttachRefused{
                "the session does not have the input up to where this attach resumed it: it has none of it, and this "
                "attach resumed it at byte 500",
                std::nullopt}}));

  live.type("two\n");
  ASSERT_TRUE(live.saw("two\r\n")) << live.output();
  for (const proto::AttachRecord& record : live.records())
    EXPECT_FALSE(std::holds_alternative<proto::AttachDisplaced>(record));
  live.close();
  EXPECT_TRUE(live.read_to_end());
  EXPECT_EQ(outcome(), R"x(Served("attach: Detached"))x");
}

// Input the session has no room for (its program does not read yet) waits
// in the relay and goes in as room comes, all of it and in order; the end
// of the relay's half comes only after the last byte went in.
TEST_F(AttachRelayTest, InputWaitsForRoomInTheSessionAndArrivesWholeBeforeTheEnd) {
  kyt::testing::ScopedEnv small_queue(kyt::testing::EnvOverrides{{"KYT_INPUT_QUEUE_DEPTH", "2"}});
  auto owner = client();
  const fs::path got = world_->kyt_home() / "got.txt";
  const std::uint64_t session =
      host(owner, {"sh", "-c", "stty -echo; sleep 1; exec cat >'" + got.string() + "'"});
  serve_next();
  AttachClient attach(broker_->socket_name, session, proto::AttachIntent::Control, "bob");
  std::string sent;
  for (int i = 0; i < 600; ++i) {
    const std::string line = fmt::format("line {:04} of the piped input\n", i);
    attach.type(line);
    sent += line;
  }
  attach.close();
  ASSERT_TRUE(attach.read_to_end());
  EXPECT_EQ(outcome(), R"x(Served("attach: Detached"))x");
  EXPECT_TRUE(kyt::testing::eventually([&] { return kyt::testing::read_file(got).size() >= sent.size(); }))
      << kyt::testing::read_file(got).size() << " of " << sent.size();
  EXPECT_EQ(kyt::testing::read_file(got), sent);
}

// A program that reads only once a gate file exists, having said it is
// ready with its terminal raw and silent.
std::vector<std::string> gated_program(const fs::path& ready, const fs::path& gate, const std::string& then) {
  return {"sh", "-c",
          "stty raw -echo; : >'" + ready.string() + "'; while [ ! -e '" + gate.string() +
              "' ]; do sleep 0.02; done; " + then};
}

std::string piece_of_input(std::size_t n, std::size_t size) {
  std::string piece(size, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + (n * 7 + i) % 26);
  return piece;
}

// A client's attach stream as the node that opened it sends it: a control
// request for `session`, then `input` in 16 KiB records from a thread of
// its own, one send each (a send returns once the relay's connection took
// the record), then the end of its half, unless stopped first.
class SendingAttach {
 public:
  static constexpr std::size_t kRecord = 16 << 10;

  SendingAttach(const std::string& socket, std::uint64_t session, std::string input)
      : peer_(*daemon::BrokerClient::connect(socket)), input_(std::move(input)) {
    auto conn = peer_.net_dial_loopback();
    EXPECT_TRUE(conn);
    auto opened = peer_.net_stream_open(conn->conn_id);
    EXPECT_TRUE(opened);
    stream_id_ = opened->stream_id;
    EXPECT_TRUE(peer_.net_stream_send(stream_id_,
                                      bytes_of(json::ndjson_encode(proto::AttachRecord{proto::AttachRequest{
                                          session, 0, proto::AttachIntent::Control, std::nullopt}})),
                                      std::nullopt, false));
  }
  // Starts sending the input.
  void start() {
    sending_ = std::async(std::launch::async, [this] {
      for (std::uint64_t op = 1; op * kRecord <= input_.size() && !stop_; ++op) {
        const std::string record = json::ndjson_encode(proto::AttachRecord{
            proto::AttachInput{proto::base64_encode(input_.substr((op - 1) * kRecord, kRecord)), op}});
        if (!peer_.net_stream_send(stream_id_, bytes_of(record), std::nullopt, false)) return false;
        taken_ += kRecord;
      }
      return static_cast<bool>(peer_.net_stream_send(stream_id_, {}, std::nullopt, true));
    });
  }
  // What the sends handed over once nothing more was taken for two
  // seconds, or once all of it was.
  std::size_t taken_once_stalled() const {
    std::size_t seen = 0;
    for (int still = 0; still < 40 && seen < input_.size();) {
      std::this_thread::sleep_for(50ms);
      const std::size_t now = taken_.load();
      still = now == seen ? still + 1 : 0;
      seen = now;
    }
    return seen;
  }
  // Sends nothing more after the record on its way.
  void stop() { stop_ = true; }
  // Whether every send went through, the end included; waits for them.
  bool sent() { return sending_.get(); }
  std::uint64_t stream_id() const { return stream_id_; }
  const std::string& input() const { return input_; }

 private:
  daemon::BrokerClient peer_;
  std::uint64_t stream_id_ = 0;
  std::string input_;
  std::atomic<std::size_t> taken_{0};
  std::atomic<bool> stop_{false};
  std::future<bool> sending_;
};

// 12 MiB of input, a record's worth at a time, none like its neighbours.
std::string twelve_mebibytes() {
  std::string input;
  for (std::uint64_t n = 1; input.size() < (std::size_t{12} << 20); ++n)
    input += piece_of_input(n, SendingAttach::kRecord);
  return input;
}

// More input than the relay holds, sent before the control outcome and
// while the program does not read yet (beyond the relay's former refusal
// at 8 MiB): the relay leaves the rest of the stream unread until there is
// room, so the client's sends wait while the program is gated, having put
// in little more than the relay and the session hold; once the program
// reads, all of it arrives in order, and the end of the relay's half comes
// after the last byte went in.
TEST_F(AttachRelayTest, InputBeyondWhatTheRelayHoldsWaitsForASlowProgramAndArrivesWhole) {
  kyt::testing::ScopedEnv small_queue(kyt::testing::EnvOverrides{{"KYT_INPUT_QUEUE_DEPTH", "2"}});
  auto owner = client();
  const fs::path ready = world_->kyt_home() / "beyond-ready";
  const fs::path gate = world_->kyt_home() / "beyond-gate";
  const fs::path got = world_->kyt_home() / "got.bin";
  const std::uint64_t session = host(owner, gated_program(ready, gate, "exec cat >'" + got.string() + "'"));
  ASSERT_TRUE(kyt::testing::eventually([&] { return fs::exists(ready); }));
  serve_next();
  SendingAttach attach(broker_->socket_name, session, twelve_mebibytes());
  attach.start();
  // While the program is gated, the sends stop (nothing more is taken for
  // two seconds): the relay holds 1 MiB, the session's queue and the
  // program's terminal a little, the relay's connection reader and the
  // sockets between them some MiB more (6.5 MiB in all here); a relay that
  // took the whole stream would let all 12 MiB through.
  EXPECT_LT(attach.taken_once_stalled(), std::size_t{9} << 20)
      << "the client's stream was taken while the program did not read";
  std::ofstream(gate).put('1');
  EXPECT_TRUE(attach.sent());
  EXPECT_EQ(outcome(), R"x(Served("attach: Detached"))x");
  const std::uint64_t twin = attach.stream_id() + testing::PipeNetHost::kTwinOffset;
  EXPECT_EQ(host_->finished_text(twin).find("refused"), std::string::npos);
  const std::string& sent = attach.input();
  EXPECT_TRUE(kyt::testing::eventually([&] { return kyt::testing::read_file(got).size() >= sent.size(); }))
      << kyt::testing::read_file(got).size() << " of " << sent.size();
  EXPECT_TRUE(kyt::testing::read_file(got) == sent);
}

// Until the broker says whether the attach controls the session, the
// relay holds at most its bound of the client's input and takes no more of
// its stream, however long the answer takes: here the relay's session
// connection leads to a broker that never answers, and the client's sends
// stop with the relay holding 1 MiB, its connection's reader and the
// sockets between them some MiB more; a relay that took the whole stream
// would let all 12 MiB through.
TEST_F(AttachRelayTest, InputBeforeTheControlOutcomeIsHeldOnlyUpToItsBound) {
  auto owner = client();
  const std::uint64_t session = host(owner, {"cat"});
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto silent = std::make_optional<platform::LocalStream>(pair[1]);
  auto session_conn = daemon::BrokerClient::over_stream(platform::LocalStream(pair[0]), 5000ms, kHandedQueueFrames);
  ASSERT_TRUE(session_conn);
  SendingAttach attach(broker_->socket_name, session, twelve_mebibytes());
  const std::uint64_t twin = host_->wait_twin();
  auto relayed = std::async(std::launch::async, [&] {
    auto route_conn = daemon::BrokerClient::connect_with_reader(broker_->socket_name, kFirstLineBound,
                                                                kHandedQueueFrames);
    auto writer = daemon::BrokerClient::connect(broker_->socket_name);
    if (!route_conn || !writer) return std::string("no connection");
    auto stream = remote::subscribe_handed(*route_conn, twin, 0);
    if (!stream) return std::string("not handed");
    auto end = relay_attach_session(*stream, std::move(*session_conn), std::move(*writer), "bob", kPeer, true, session);
    return end ? attach_end_debug(*end) : end.error().message;
  });
  attach.start();
  EXPECT_LT(attach.taken_once_stalled(), std::size_t{9} << 20)
      << "the client's stream was taken while the control outcome was pending";
  // The silent broker goes away: the relay ends, reading off the rest.
  attach.stop();
  silent.reset();
  EXPECT_NE(relayed.get(), "Detached");
  (void)attach.sent();
}

// A named input that ended, all of it in the session's queue, is not
// confirmed (the relay's half does not end) while the program has not
// been written all of it; it is once it has.
TEST_F(AttachRelayTest, NamedInputIsConfirmedOnlyOnceAllOfItWasWrittenToTheProgram) {
  auto owner = client();
  const fs::path ready = world_->kyt_home() / "ready";
  const fs::path gate = world_->kyt_home() / "gate";
  const fs::path got = world_->kyt_home() / "got.bin";
  const std::uint64_t session = host(owner, gated_program(ready, gate, "exec cat >'" + got.string() + "'"));
  ASSERT_TRUE(kyt::testing::eventually([&] { return fs::exists(ready); }));
  serve_next();
  AttachClient attach(broker_->socket_name, session, proto::AttachIntent::Control, "bob", 0,
                      remote::AttachInputPlace{42, 0});
  // Far less than the session's queue holds, far more than the program's
  // terminal takes while the program does not read.
  std::string sent;
  for (std::size_t n = 0; sent.size() < (std::size_t{512} << 10); ++n) {
    const std::string piece = piece_of_input(n, 16 << 10);
    attach.type(piece);
    sent += piece;
  }
  attach.close();
  EXPECT_FALSE(attach.ends_within(1500ms)) << "confirmed while the program had not been written its input";
  { std::ofstream(gate.string()) << ""; }
  ASSERT_TRUE(attach.read_to_end());
  EXPECT_EQ(outcome(), R"x(Served("attach: Detached"))x");
  EXPECT_TRUE(kyt::testing::eventually([&] { return kyt::testing::read_file(got).size() >= sent.size(); }))
      << kyt::testing::read_file(got).size() << " of " << sent.size();
  EXPECT_TRUE(kyt::testing::read_file(got) == sent);
}

// A program that ends after reading part of a named input: the exit record
// says how much of the input was written to the program, which is what it
// read and at most what its terminal held besides, not what sat in the
// session's queue.
TEST_F(AttachRelayTest, TheExitCountsTheNamedInputWrittenToTheProgram) {
  auto owner = client();
  const fs::path ready = world_->kyt_home() / "ready";
  const fs::path gate = world_->kyt_home() / "gate";
  const fs::path got = world_->kyt_home() / "got.bin";
  const std::uint64_t session =
      host(owner, gated_program(ready, gate, "head -c 100000 >'" + got.string() + "'; exit 3"));
  ASSERT_TRUE(kyt::testing::eventually([&] { return fs::exists(ready); }));
  serve_next();
  AttachClient attach(broker_->socket_name, session, proto::AttachIntent::Control, "bob", 0,
                      remote::AttachInputPlace{43, 0});
  std::size_t sent = 0;
  for (std::size_t n = 0; sent < 600000; ++n) {
    attach.type(piece_of_input(n, 20000));
    sent += 20000;
  }
  attach.close();
  { std::ofstream(gate.string()) << ""; }
  ASSERT_TRUE(attach.read_to_end());
  EXPECT_EQ(outcome(), R"x(Served("attach: Exited(3)"))x");
  ASSERT_FALSE(attach.records().empty());
  const auto* exit = std::get_if<proto::AttachExit>(&attach.records().back());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 3);
  ASSERT_TRUE(exit->written.has_value()) << "no count of what was written";
  EXPECT_GE(*exit->written, 100000u);
  // What a terminal holds unread is far below this.
  EXPECT_LE(*exit->written, 100000u + (128u << 10));
  EXPECT_EQ(kyt::testing::read_file(got).size(), 100000u);
}

// A named input resumed on a second attach from where the client last
// heard the session had it: the bytes sent again that the session already
// has go in once, and the session's progress is reported from the resume
// point on. Resuming an input the session does not have from there is
// refused, and the refusal is no confirmation of the input.
TEST_F(AttachRelayTest, ANamedInputResumedOnALaterAttachGoesInOnceAndAGapIsRefused) {
  auto owner = client();
  const fs::path got = world_->kyt_home() / "got.bin";
  const std::uint64_t session = host(owner, {"sh", "-c", "stty raw -echo; exec cat >'" + got.string() + "'"});
  std::string input;
  for (std::size_t n = 0; input.size() < 300000; ++n) input += piece_of_input(n, 10000);
  const auto send_range = [&](AttachClient& attach, std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; at += 10000) attach.type(input.substr(at, std::min<std::size_t>(10000, to - at)));
  };
  {
    serve_next();
    AttachClient first(broker_->socket_name, session, proto::AttachIntent::Control, "bob", 0,
                       remote::AttachInputPlace{44, 0});
    send_range(first, 0, 200000);
    first.close();
    ASSERT_TRUE(first.read_to_end());
    EXPECT_EQ(outcome(), R"x(Served("attach: Detached"))x");
    ASSERT_FALSE(first.records().empty());
    EXPECT_EQ(first.records().front(), (proto::AttachRecord{proto::AttachProgress{0, 0}}));
  }
  {
    serve_next();
    AttachClient second(broker_->socket_name, session, proto::AttachIntent::Control, "bob", 0,
                        remote::AttachInputPlace{44, 150000});
    send_range(second, 150000, 300000);
    second.close();
    ASSERT_TRUE(second.read_to_end());
    EXPECT_EQ(outcome(), R"x(Served("attach: Detached"))x");
    ASSERT_FALSE(second.records().empty());
    EXPECT_EQ(second.records().front(), (proto::AttachRecord{proto::AttachProgress{150000, 0}}));
    const auto* last = std::get_if<proto::AttachProgress>(&second.records().back());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->have, 300000u);
  }
  EXPECT_TRUE(kyt::testing::eventually([&] { return kyt::testing::read_file(got).size() >= input.size(); }))
      << kyt::testing::read_file(got).size() << " of " << input.size();
  EXPECT_TRUE(kyt::testing::read_file(got) == input) << "resumed input went in other than once";
  {
    serve_next();
    AttachClient gap(broker_->socket_name, session, proto::AttachIntent::Control, "bob", 0,
                     remote::AttachInputPlace{45, 1000});
    gap.type("lost");
    gap.close();
    ASSERT_TRUE(gap.read_to_end());
    EXPECT_EQ(outcome(), R"x(Served("attach: Refused"))x");
    const auto* refused = std::get_if<proto::AttachRefused>(&gap.records().back());
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->reason.starts_with("the session does not have the input up to where this attach resumed it"))
        << refused->reason;
  }
}

TEST_F(AttachRelayTest, ARelayEndedByAnErrorStillEndsItsHalf) {
  auto owner = client();
  const std::uint64_t session = host(owner, {"cat"});
  serve_next();
  // A request, then input that is no base64: the relay ends with an error.
  const std::string burst =
      json::ndjson_encode(proto::AttachRecord{proto::AttachRequest{session, 0, proto::AttachIntent::Control, "bob"}}) +
      json::ndjson_encode(proto::AttachRecord{proto::AttachInput{"abc", 1}});
  auto peer = daemon::BrokerClient::connect(broker_->socket_name);
  auto conn = peer->net_dial_loopback();
  auto opened = peer->net_stream_open(conn->conn_id);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(peer->net_stream_send(opened->stream_id, bytes_of(burst), std::nullopt, false));
  EXPECT_EQ(outcome(), "Failed(\"invalid length 3 (not a multiple of 4)\")");
  const std::uint64_t twin = opened->stream_id + testing::PipeNetHost::kTwinOffset;
  EXPECT_TRUE(kyt::testing::eventually([&] { return host_->sent_on(twin).second; }));
}

class SmallRingTest : public AttachRelayTest {
 protected:
  void SetUp() override {
    BrokerFixture::SetUp();
    broker_ = daemon::testing::start_test_broker(world_->kyt_home() / "small-ring.log", 2);
    ASSERT_NE(broker_, nullptr);
    ASSERT_TRUE(broker_->attach_net_host(host_));
    fs::remove(store::identity_dir() / "trust" / "access.json");
    fs::remove_all(store::perch_dir("bob"));
    perch_ = make_perch("bob");
    // A perch whose listener is online: its rest state starts active.
    auto info = store::read_info_json(perch_);
    ASSERT_TRUE(info);
    info->status = "online";
    ASSERT_TRUE(store::write_info_json(perch_, *info));
  }
};

TEST_F(SmallRingTest, AControllerAskingForFramesGoneFromTheRingGetsTheNoticeThenTheEnd) {
  auto owner = client();
  // The program writes until the test ends: on a busy machine its lines
  // merge into fewer reads, so no fixed number of lines makes a given
  // number of frames. The ring (two frames) has dropped frame 1 once the
  // owner was written frame 4.
  const std::uint64_t session =
      host(owner, {"sh", "-c", "while :; do echo line; sleep 0.05; done"});
  ASSERT_TRUE(kyt::testing::eventually([&] {
    auto infos = owner.sessions();
    return infos && !infos->sessions.empty() && infos->sessions.front().resume_seq >= 5;
  }));
  serve_next();
  AttachClient attach(broker_->socket_name, session, proto::AttachIntent::Control, "bob", 1);
  ASSERT_TRUE(attach.read_to_end());
  ASSERT_EQ(attach.records().size(), 1u);
  EXPECT_EQ(attach.records().front(),
            (proto::AttachRecord{proto::AttachOutput{1, proto::base64_encode(kFellBehindNotice)}}));
  EXPECT_EQ(outcome(), "Failed(\"" + fell_behind_text(1) + "\")");
}

TEST(RejoinPacer, AViewerEvictedTwiceWithin200msRejoinsOnly200msAfterTheFirst) {
  RejoinPacer pacer;
  const RejoinPacer::Clock::time_point t0{std::chrono::seconds(1000)};
  EXPECT_EQ(pacer.wait_at(t0), RejoinPacer::Clock::duration::zero());
  pacer.rejoined(t0);
  EXPECT_EQ(pacer.wait_at(t0 + 50ms), std::chrono::duration_cast<RejoinPacer::Clock::duration>(150ms));
  pacer.rejoined(t0 + 200ms);
  EXPECT_EQ(pacer.wait_at(t0 + 400ms), RejoinPacer::Clock::duration::zero());
  EXPECT_EQ(pacer.wait_at(t0 + 399ms), std::chrono::duration_cast<RejoinPacer::Clock::duration>(1ms));
}

TEST(AttachEndDebug, VariantNamesAndTheExitCode) {
  EXPECT_EQ(attach_end_debug({AttachEnd::Kind::Exited, 0}), "Exited(0)");
  EXPECT_EQ(attach_end_debug({AttachEnd::Kind::Exited, std::nullopt}), "Exited(none)");
  EXPECT_EQ(attach_end_debug({AttachEnd::Kind::Displaced, std::nullopt}), "Displaced");
}

}  // namespace
}  // namespace kyt::brain
