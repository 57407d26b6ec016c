// The broker over its real socket: the small operations, refusals, and the
// life of hosted sessions (spawn, input, resize, subscribers, kill, exit).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>

#include "kyt-broker/broker_test_support.h"
#include "kyt-codec/base64.h"
#include "kyt-json/json_reader.h"
#include "kyt-nethost/net_host_fake.h"
#include "kyt-platform/process_facts.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon::testing {
namespace {

using proto::AttachIntent;
using proto::Minter;

std::string b64(std::string_view text) { return proto::base64_encode(text); }

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// The next frame that is not output.
std::optional<proto::Envelope> next_non_output(TestBrokerClient& c) {
  for (;;) {
    auto e = c.read();
    if (!e || e->kind != "output") return e;
  }
}

proto::InputReq input(std::uint64_t session, std::string_view text, std::optional<std::uint64_t> op_id = {},
                      std::optional<Minter> minter = {}, bool ack = true) {
  return proto::InputReq{session, b64(text), op_id, minter, ack};
}

proto::SubscribeReq subscribe(std::uint64_t session, AttachIntent intent, std::optional<std::string> by = {},
                              std::uint64_t from_seq = 0) {
  return proto::SubscribeReq{session, from_seq, intent, std::move(by)};
}

std::optional<proto::SubscribeOutcome> subscribe_outcome(TestBrokerClient& c, const proto::SubscribeReq& req) {
  if (!c.send_record("subscribe", req)) return std::nullopt;
  auto reply = c.read_record<proto::SubscribedReply>("subscribed");
  return reply ? std::optional(reply->outcome) : std::nullopt;
}

class BrokerTest : public BrokerFixture {};

TEST_F(BrokerTest, SmallOperationsAnswerExactly) {
  auto c = client();
  auto sessions = c.sessions();
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->sessions.empty());

  ASSERT_TRUE(c.send("broker-image", parse(R"({"ignored":true})")));
  auto image = c.read_kind("broker-image-reply");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->serialize(), R"({"protocol_version":1,"kind":"broker-image-reply","payload":{"version":"0.30.5"}})");

  auto evicts = c.call<proto::StallEvictsReply>("stall-evicts", {}, "stall-evicts-reply");
  ASSERT_TRUE(evicts);
  EXPECT_EQ(*evicts, (proto::StallEvictsReply{stall_evict_count(), stall_evict_last_ms()}));
  if (evicts->count == 0) {
    EXPECT_EQ(evicts->last_ms, 0u);
  }

  auto restart = [&] { return c.call<proto::BrainRestarted>("brain-restart", {}, "brain-restarted"); };
  EXPECT_EQ(restart(), proto::BrainRestarted{false});
  auto flag = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(broker_->set_brain_restart_flag(flag));
  EXPECT_FALSE(broker_->set_brain_restart_flag(std::make_shared<std::atomic<bool>>(false)));
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(restart(), proto::BrainRestarted{true});
  EXPECT_EQ(restart(), proto::BrainRestarted{true});
  EXPECT_TRUE(flag->load());
}

// A network host attached after start (the bind retry) is seen by a
// connection that began before it, and only the first attach takes.
TEST_F(BrokerTest, NetHostAttachedLaterServesOpenConnections) {
  auto c = client();
  auto status = c.call<proto::NetStatusReply>("net-status", {}, "net-status-reply");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->enabled);

  auto host = std::make_shared<FakeNetHost>();
  EXPECT_TRUE(broker_->attach_net_host(host));
  EXPECT_FALSE(broker_->attach_net_host(std::make_shared<FakeNetHost>()));
  status = c.call<proto::NetStatusReply>("net-status", {}, "net-status-reply");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->enabled);
  EXPECT_EQ(status->node_id_hex, host->node_id);
}

// The stream-keeping of a real broker connection, on a fake network host:
// the streams a client opened end when it goes without ending them (a
// killed `kyt rc` gives the far side its end), and once a fire-and-forget
// send on a stream failed, later bytes on it fail at once.
TEST_F(BrokerTest, AConnectionEndsTheStreamsItOpenedAndKeepsItsFailedSends) {
  auto host = std::make_shared<FakeNetHost>();
  ASSERT_TRUE(broker_->attach_net_host(host));
  {
    std::lock_guard lock(host->mutex);
    host->conns[1] = "peer";
  }
  const auto open = [](TestBrokerClient& c) {
    auto opened = c.call<proto::NetStreamOpened>("net-stream-open", json::to_value(proto::NetStreamOpenReq{1}),
                                                 "net-stream-opened");
    EXPECT_TRUE(opened);
    return opened ? opened->stream_id : 0;
  };
  const auto send_on = [](TestBrokerClient& c, std::uint64_t stream, bool finish) {
    return c.send_record("net-stream-send", proto::NetStreamSendReq{stream, b64("hi"), std::nullopt, std::nullopt,
                                                                      finish});
  };
  const auto finished = [&](std::uint64_t stream) {
    std::lock_guard lock(host->mutex);
    return host->streams[stream].send_finished;
  };

  std::uint64_t left_open = 0;
  std::uint64_t ended_by_client = 0;
  {
    auto c = client();
    left_open = open(c);
    ended_by_client = open(c);
    ASSERT_TRUE(send_on(c, ended_by_client, true));
    ASSERT_TRUE(eventually([&] { return finished(ended_by_client); }));

    const std::uint64_t stalled = open(c);
    {
      std::lock_guard lock(host->mutex);
      host->send_error = NetHostError{NetHostError::Kind::Other, "the bound ran out"};
    }
    ASSERT_TRUE(send_on(c, stalled, false));
    EXPECT_EQ(c.read_error(), "the bound ran out");
    int calls = 0;
    {
      std::lock_guard lock(host->mutex);
      host->send_error.reset();
      calls = host->send_calls;
    }
    ASSERT_TRUE(send_on(c, stalled, false));
    EXPECT_EQ(c.read_error(),
              fmt::format("net-stream-send on stream {}: not sent, an earlier send on it failed", stalled));
    std::lock_guard lock(host->mutex);
    EXPECT_EQ(host->send_calls, calls) << "bytes after a hole went to the host";
    EXPECT_FALSE(host->streams[left_open].send_finished);
  }
  EXPECT_TRUE(eventually([&] { return finished(left_open); })) << "the client's going ended no stream it opened";
}

TEST_F(BrokerTest, FailedHandshakeEndsTheConnectionWithoutAWord) {
  {
    auto stream = platform::connect_local_socket(broker_->socket_name);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(proto::write_ipc_frame(*stream, proto::Envelope::make("sessions")));
    stream->set_read_deadline(std::chrono::steady_clock::now() + 10s);
    auto frame = proto::read_ipc_frame(*stream);
    ASSERT_FALSE(frame);  // closed (or reset, as our frame was left unread), not timed out
    EXPECT_NE(frame.error().kind, proto::IpcErrc::TimedOut);
  }
  TestBrokerClient broker_role(broker_->socket_name, proto::Role::Broker);
  broker_role.send("sessions");
  EXPECT_FALSE(broker_role.read());
  ASSERT_TRUE(broker_role.last_error());
  EXPECT_NE(broker_role.last_error()->kind, proto::IpcErrc::TimedOut);
}

TEST_F(BrokerTest, RefusalsAreErrorsAndTheConnectionStaysOpen) {
  struct Case {
    std::string kind;
    std::string payload;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"hello", R"({"protocol_version":1,"role":"brain"})", "unknown command kind hello"},
      {"Sessions", "null", "unknown command kind Sessions"},
      {"endpoint-input-x", "null", "unknown command kind endpoint-input-x"},
      {"subscribe", "null", "bad subscribe payload: "},
      {"unsubscribe", "{}", "bad unsubscribe payload: "},
      {"spawn", R"({"args":[]})", "bad spawn payload: "},
      {"kill", R"({"session_id":"one"})", "bad kill payload: "},
      {"resize", R"({"session_id":1,"rows":70000,"cols":1})", "bad resize payload: "},
      {"input", R"({"session_id":1})", "bad input payload: "},
      {"input", R"({"session_id":1,"data_b64":"aGk"})", "bad input base64: invalid length 3 (not a multiple of 4)"},
      {"input", R"({"session_id":1,"data_b64":"a*k="})", "bad input base64: invalid symbol 0x2a at offset 1"},
      {"kill", R"({"session_id":99})", "no such session 99"},
      {"resize", R"({"session_id":99,"rows":1,"cols":1})", "no such session 99"},
      {"input", R"({"session_id":99,"data_b64":""})", "no such session 99"},
      {"subscribe", R"({"session_id":99,"from_seq":0,"intent":"viewer"})", "no such session 99"},
      {"spawn", R"({"program":"/no/such/program","rows":5,"cols":5})", "spawn failed: "},
  };
  auto c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kind + " " + k.payload);
    ASSERT_TRUE(c.send(k.kind, parse(k.payload)));
    auto error = c.read_error();
    ASSERT_TRUE(error);
    if (k.error.ends_with(": ")) {
      EXPECT_TRUE(error->starts_with(k.error)) << *error;
    } else {
      EXPECT_EQ(*error, k.error);
    }
    EXPECT_TRUE(c.call<proto::BrokerImageReply>("broker-image", {}, "broker-image-reply"));
  }
  // An unknown session's unsubscribe is not answered; the next request is.
  ASSERT_TRUE(c.send("unsubscribe", parse(R"({"session_id":99})")));
  ASSERT_TRUE(c.send("broker-image"));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, "broker-image-reply");
}

TEST_F(BrokerTest, CatSessionAppliesInputOnceResizesAndReportsItsKill) {
  auto a = client();
  auto spawned = a.spawn("cat");
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->session_id, 1u);  // the first session of a fresh broker
  ASSERT_TRUE(spawned->pid);
  const std::uint64_t id = spawned->session_id;

  auto v = client();
  auto outcome = subscribe_outcome(v, subscribe(id, AttachIntent::Viewer));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, proto::SubscribeOutcome(proto::SubscribeViewer{}));

  // One op_id, sent twice: applied once.
  auto applied = [&](const proto::InputReq& req) {
    EXPECT_TRUE(a.send_record("input", req));
    return a.read_record<proto::AppliedEvent>("applied");
  };
  EXPECT_EQ(applied(input(id, "hello\n", 7, Minter::Rc)), (proto::AppliedEvent{id, 7, true}));
  EXPECT_EQ(applied(input(id, "hello\n", 7, Minter::Rc)), (proto::AppliedEvent{id, 7, false}));
  // Keys are (session, op_id, minter); no minter counts as legacy.
  struct KeyCase {
    std::uint64_t op;
    std::optional<Minter> minter;
    bool applied_now;
  };
  for (const KeyCase& k : std::vector<KeyCase>{{7, Minter::Shell, true},
                                               {8, std::nullopt, true},
                                               {8, Minter::Legacy, false},
                                               {8, Minter::Cli, true}}) {
    EXPECT_EQ(applied(input(id, "k\n", k.op, k.minter)), (proto::AppliedEvent{id, k.op, k.applied_now}));
  }
  // ack false, or no op_id: nothing is answered.
  ASSERT_TRUE(a.send_record("input", input(id, "quiet\n", 9, Minter::Rc, false)));
  ASSERT_TRUE(a.send_record("input", input(id, "done\n")));
  ASSERT_TRUE(a.send("broker-image"));
  auto next = next_non_output(a);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, "broker-image-reply");

  // The terminal echoes each line and cat repeats it: twice per delivery.
  std::string seen = read_output_until(v, [](const std::string& t) { return count_of(t, "done") >= 2; });
  EXPECT_EQ(count_of(seen, "hello"), 2u) << seen;
  EXPECT_EQ(count_of(seen, "quiet"), 2u) << seen;

  // Only the controller resizes; viewers hear of it.
  ASSERT_TRUE(v.send_record("resize", proto::ResizeReq{id, 30, 100}));
  std::vector<proto::Envelope> others;
  auto error = [&] {
    auto e = next_non_output(v);
    return e && e->kind == "error" ? json::from_value<proto::ErrorEvent>(e->payload)->message : std::string();
  };
  EXPECT_EQ(error(), "resize is controller-exclusive: only the interactive controller may resize");
  ASSERT_TRUE(a.send_record("resize", proto::ResizeReq{id, 30, 100}));
  auto size = v.read_record<proto::SizeEvent>("size");
  EXPECT_EQ(size, (proto::SizeEvent{id, 30, 100}));

  ASSERT_TRUE(a.send_record("kill", proto::KillReq{id}));
  EXPECT_EQ(a.read_record<proto::ExitEvent>("exit"), (proto::ExitEvent{id, 137}));
  EXPECT_EQ(v.read_record<proto::ExitEvent>("exit"), (proto::ExitEvent{id, 137}));
  EXPECT_TRUE(eventually([&] { return broker_->live_session_count() == 0; }));
  ASSERT_TRUE(a.send_record("input", input(id, "late\n")));
  EXPECT_EQ(next_non_output(a).value_or(proto::Envelope{}).payload, parse(R"({"message":"no such session 1"})"));
  ASSERT_TRUE(a.send_record("kill", proto::KillReq{id}));
  EXPECT_EQ(next_non_output(a).value_or(proto::Envelope{}).payload, parse(R"({"message":"no such session 1"})"));
}

// A size past the screen's cap (a terminal of 65535x65535 or 10000x10000)
// is cut to the 500x1000 the screen keeps: the session's screen holds no
// more cells than that, and the program and the viewers are told that size.
// Sizes within the cap pass as they are.
TEST_F(BrokerTest, SizesPastTheScreenCapAreCutToItForTheProgramAndItsViewers) {
  auto a = client();
  auto spawned = a.spawn("/bin/sh", {"-c", "stty -echo; while read l; do stty size; done"}, {}, 65535, 65535);
  ASSERT_TRUE(spawned);
  const std::uint64_t id = spawned->session_id;
  const auto program_says = [&](std::string_view size) {
    const std::string line = std::string(size) + "\r\n";
    return read_output_until(a, [&](const std::string& t) { return t.find(line) != std::string::npos; });
  };
  // The program speaks only when asked: output it wrote before the
  // "spawned" answer would be passed over by spawn(). A line typed before
  // echo is off comes back first.
  ASSERT_TRUE(a.send_record("input", input(id, "\n")));
  EXPECT_TRUE(program_says("500 1000").ends_with("500 1000\r\n"));
  const auto screen_cells = [&] {
    std::shared_ptr<HostedSession> session;
    {
      std::lock_guard lock(broker_->sessions->mutex);
      session = broker_->sessions->slots.at(id).session;
    }
    auto locked = lock_output_ring(*session);
    std::size_t cells = 0;
    for (const term::Grid* grid : {&locked->screen.main_grid(), &locked->screen.alternate_grid()})
      for (const term::Row& row : *grid) cells += row.capacity();
    return std::tuple(locked->rows, locked->cols, cells);
  };
  EXPECT_EQ(screen_cells(), std::tuple(500, 1000, 2u * 500 * 1000));

  auto v = client();
  ASSERT_TRUE(v.send_record("subscribe", subscribe(id, AttachIntent::Viewer)));
  EXPECT_EQ(v.read_record<proto::SizeEvent>("size"), (proto::SizeEvent{id, 500, 1000}));
  struct Case {
    std::uint16_t rows, cols;
    std::uint16_t kept_rows, kept_cols;
  };
  for (const Case& c : std::vector<Case>{{10000, 10000, 500, 1000}, {30, 100, 30, 100}, {499, 65535, 499, 1000}}) {
    ASSERT_TRUE(a.send_record("resize", proto::ResizeReq{id, c.rows, c.cols}));
    EXPECT_EQ(v.read_record<proto::SizeEvent>("size"), (proto::SizeEvent{id, c.kept_rows, c.kept_cols}));
    ASSERT_TRUE(a.send_record("input", input(id, "\n")));
    const std::string size = fmt::format("{} {}", c.kept_rows, c.kept_cols);
    EXPECT_EQ(program_says(size), size + "\r\n") << c.rows << "x" << c.cols;
    EXPECT_EQ(screen_cells(), std::tuple(c.kept_rows, c.kept_cols, 2u * c.kept_rows * c.kept_cols));
  }
}

// "kill" ends one session with all its program started, also what left the
// program's process group: a child in a session of its own, and one whose
// parent has ended (an orphan by then). Another session's children live on.
TEST_F(BrokerTest, KillEndsTheSessionsWholeTreeAndNoOtherSessions) {
  kyt::testing::TempDir dir;
  const auto program = [&](const std::string& tag) {
    return fmt::format(
        "setsid sleep 3001 & echo $! > {0}/{1}.away; sh -c 'setsid sleep 3002 & echo $! > {0}/{1}.orphan'; exec cat",
        dir.path().string(), tag);
  };
  const auto pid_in = [&](const std::string& name) -> std::optional<platform::Pid> {
    std::optional<platform::Pid> pid;
    EXPECT_TRUE(eventually([&] {
      const std::string text = kyt::testing::read_file(dir / name);
      if (text.empty() || text.back() != '\n') return false;
      pid = static_cast<platform::Pid>(std::stoul(text));
      return platform::process_command_line(*pid).value_or("").starts_with("sleep 300");
    })) << name;
    return pid;
  };
  auto a = client();
  auto ended = a.spawn("sh", {"-c", program("ended")});
  auto other = a.spawn("sh", {"-c", program("other")});
  ASSERT_TRUE(ended && other);
  std::vector<platform::Pid> pids;
  for (const std::string name : {"ended.away", "ended.orphan", "other.away", "other.orphan"}) {
    auto pid = pid_in(name);
    ASSERT_TRUE(pid);
    pids.push_back(*pid);
  }

  ASSERT_TRUE(a.send_record("kill", proto::KillReq{ended->session_id}));
  EXPECT_EQ(a.read_record<proto::ExitEvent>("exit"), (proto::ExitEvent{ended->session_id, 137}));
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(pids[0]); })) << "the child in a session of its own";
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(pids[1]); })) << "the orphan";
  EXPECT_TRUE(platform::pid_alive(pids[2]) && platform::pid_alive(pids[3])) << "the other session's children";
  EXPECT_EQ(broker_->live_session_count(), 1u);
  for (const platform::Pid pid : pids)
    if (platform::pid_alive(pid)) platform::kill_process_tree(pid);
}

TEST_F(BrokerTest, ProgramEndingOnItsOwnClearsThePerchAndLeavesTheTable) {
  auto perch = make_perch("ep-exit");
  auto a = client();
  auto spawned = a.spawn("sh", {"-c", "read x; exit 3"}, "ep-exit");
  ASSERT_TRUE(spawned);
  auto info = store::read_info_json(perch);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->controlled);
  EXPECT_FALSE(info->driven_by);
  auto v = client();
  ASSERT_TRUE(subscribe_outcome(v, subscribe(spawned->session_id, AttachIntent::Viewer)));
  EXPECT_EQ(store::read_info_json(perch)->viewer_count, 1u);

  ASSERT_TRUE(a.send_record("input", input(spawned->session_id, "go\n")));
  EXPECT_EQ(a.read_record<proto::ExitEvent>("exit"), (proto::ExitEvent{spawned->session_id, 3}));
  EXPECT_EQ(v.read_record<proto::ExitEvent>("exit"), (proto::ExitEvent{spawned->session_id, 3}));
  EXPECT_TRUE(eventually([&] { return a.sessions().value_or(proto::SessionsReply{{{}}}).sessions.empty(); }));
  info = store::read_info_json(perch);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->controlled);
  EXPECT_FALSE(info->driven_by);
  EXPECT_FALSE(info->viewer_count);
}

TEST_F(BrokerTest, EndedSessionLeavesTheTableWhileItsControllerIsNotReading) {
  auto a = client();
  auto spawned = a.spawn("sh", {"-c", "head -c 3000000 /dev/zero; exit 4"});
  ASSERT_TRUE(spawned);
  // a reads nothing: its writer blocks on the full socket, yet the ended
  // session is removed, and a learns of the exit once it reads.
  EXPECT_TRUE(eventually([&] { return broker_->live_session_count() == 0; }, 60s));
  EXPECT_EQ(a.read_record<proto::ExitEvent>("exit", 60s), (proto::ExitEvent{spawned->session_id, 4}));
}

TEST_F(BrokerTest, ProgramsThatEndAtOnceAreNotLeftListed) {
  auto a = client();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(a.spawn("true"));
  EXPECT_TRUE(eventually([&] { return broker_->live_session_count() == 0; }));
}

TEST_F(BrokerTest, ViewerCapAndControlRules) {
  auto a = client();
  auto spawned = a.spawn("cat");
  ASSERT_TRUE(spawned);
  const std::uint64_t id = spawned->session_id;

  std::vector<std::unique_ptr<TestBrokerClient>> viewers;
  for (int i = 0; i < 32; ++i) {
    viewers.push_back(std::make_unique<TestBrokerClient>(broker_->socket_name));
    EXPECT_EQ(subscribe_outcome(*viewers.back(), subscribe(id, AttachIntent::Viewer)),
              proto::SubscribeOutcome(proto::SubscribeViewer{}));
  }
  auto extra = client();
  EXPECT_EQ(subscribe_outcome(extra, subscribe(id, AttachIntent::Viewer, "ignored")),
            proto::SubscribeOutcome(proto::SubscribeBusyControlled{"viewer cap reached"}));

  // A named control request replaces a nameless controller.
  auto c1 = client();
  EXPECT_EQ(subscribe_outcome(c1, subscribe(id, AttachIntent::Control, "A")),
            proto::SubscribeOutcome(proto::SubscribeController{}));
  // A take by another name displaces it.
  auto c2 = client();
  EXPECT_EQ(subscribe_outcome(c2, subscribe(id, AttachIntent::Take, "B")),
            proto::SubscribeOutcome(proto::SubscribeTookControl{}));
  EXPECT_EQ(c1.read_record<proto::DisplacedEvent>("displaced"), (proto::DisplacedEvent{id, "B"}));
  // Control by another name is refused; a nameless one watches (no cap).
  auto c3 = client();
  EXPECT_EQ(subscribe_outcome(c3, subscribe(id, AttachIntent::Control, "A")),
            proto::SubscribeOutcome(proto::SubscribeBusyControlled{"B"}));
  auto c4 = client();
  EXPECT_EQ(subscribe_outcome(c4, subscribe(id, AttachIntent::Control)),
            proto::SubscribeOutcome(proto::SubscribeViewer{}));
  // The same name re-attaches; the connection it replaces hears so.
  auto c5 = client();
  EXPECT_EQ(subscribe_outcome(c5, subscribe(id, AttachIntent::Control, "B")),
            proto::SubscribeOutcome(proto::SubscribeController{}));
  EXPECT_EQ(c2.read_record<proto::DisplacedEvent>("displaced"), (proto::DisplacedEvent{id, "B"}));

  auto sessions = a.sessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->sessions.size(), 1u);
  EXPECT_EQ(sessions->sessions[0].controller_by, "B");

  // Only the current controller resizes.
  ASSERT_TRUE(c2.send_record("resize", proto::ResizeReq{id, 10, 10}));
  EXPECT_EQ(c2.read_error(), "resize is controller-exclusive: only the interactive controller may resize");
  ASSERT_TRUE(c5.send_record("resize", proto::ResizeReq{id, 10, 10}));
  auto size = c4.read_record<proto::SizeEvent>("size");
  if (size == proto::SizeEvent{id, 24, 80}) size = c4.read_record<proto::SizeEvent>("size");  // the one on joining
  EXPECT_EQ(size, (proto::SizeEvent{id, 10, 10}));
}

// A connection the same requester's later control request displaced (a
// relay whose attach ended, catching up on its output) asks for control
// again: it is refused, and the one that replaced it keeps control; a new
// connection of the requester still replaces it, as a reconnect does.
TEST_F(BrokerTest, ADisplacedConnectionTakesNoControlBack) {
  auto a = client();
  auto spawned = a.spawn("cat");
  ASSERT_TRUE(spawned);
  const std::uint64_t id = spawned->session_id;
  auto stale = client();
  EXPECT_EQ(subscribe_outcome(stale, subscribe(id, AttachIntent::Control, "B")),
            proto::SubscribeOutcome(proto::SubscribeController{}));
  auto live = client();
  EXPECT_EQ(subscribe_outcome(live, subscribe(id, AttachIntent::Control, "B")),
            proto::SubscribeOutcome(proto::SubscribeController{}));
  EXPECT_EQ(stale.read_record<proto::DisplacedEvent>("displaced"), (proto::DisplacedEvent{id, "B"}));
  EXPECT_EQ(subscribe_outcome(stale, subscribe(id, AttachIntent::Control, "B")),
            proto::SubscribeOutcome(proto::SubscribeBusyControlled{"B"}));
  // The stale one does not control, and the live one was told nothing.
  ASSERT_TRUE(stale.send_record("resize", proto::ResizeReq{id, 10, 10}));
  EXPECT_EQ(stale.read_error(), "resize is controller-exclusive: only the interactive controller may resize");
  auto again = client();
  EXPECT_EQ(subscribe_outcome(again, subscribe(id, AttachIntent::Control, "B")),
            proto::SubscribeOutcome(proto::SubscribeController{}));
  EXPECT_EQ(live.read_record<proto::DisplacedEvent>("displaced"), (proto::DisplacedEvent{id, "B"}));
}

TEST_F(BrokerTest, SubscribersReplayFromTheirSeq) {
  auto a = client();
  auto spawned = a.spawn("cat");
  ASSERT_TRUE(spawned);
  const std::uint64_t id = spawned->session_id;
  auto v0 = client();
  ASSERT_TRUE(subscribe_outcome(v0, subscribe(id, AttachIntent::Viewer)));
  for (const char* line : {"alpha\n", "beta\n", "gamma\n"}) ASSERT_TRUE(a.send_record("input", input(id, line)));

  // Everything v0 saw, by seq.
  std::map<std::uint64_t, std::string> chunks;
  std::string text;
  // cat is idle once its copy of the last line is out.
  while (count_of(text, "gamma\r\n") < 2) {
    auto e = v0.read();
    ASSERT_TRUE(e);
    if (auto out = as_output(*e)) {
      chunks[out->seq] = output_bytes(*out);
      text += chunks[out->seq];
    }
  }
  ASSERT_EQ(chunks.begin()->first, 0u);
  const std::uint64_t last = chunks.rbegin()->first;
  ASSERT_EQ(chunks.size(), last + 1);

  // Replayed events may reach a client before its "subscribed" answer, so
  // every frame is kept from the request on, until `enough` holds.
  const auto subscribe_and_read = [](TestBrokerClient& c, const proto::SubscribeReq& req,
                                     const std::function<bool(const std::vector<proto::Envelope>&)>& enough) {
    std::vector<proto::Envelope> frames;
    if (!c.send_record("subscribe", req)) return frames;
    bool subscribed = false;
    while (!subscribed || !enough(frames)) {
      auto e = c.read();
      if (!e) break;
      subscribed = subscribed || e->kind == "subscribed";
      frames.push_back(*e);
    }
    return frames;
  };
  const auto has_kind = [](const std::vector<proto::Envelope>& frames, std::string_view kind) {
    return std::any_of(frames.begin(), frames.end(), [&](const proto::Envelope& f) { return f.kind == kind; });
  };

  // from_seq 0 on a session with output: the size, then one repaint.
  auto v1 = client();
  std::vector<proto::Envelope> frames =
      subscribe_and_read(v1, subscribe(id, AttachIntent::Viewer), [&](const auto& f) { return has_kind(f, "output"); });
  std::vector<std::string> kinds;
  for (const auto& f : frames) kinds.push_back(f.kind);
  std::erase(kinds, "subscribed");
  ASSERT_EQ(kinds, (std::vector<std::string>{"size", "output"}));
  std::optional<proto::OutputEvent> repaint;
  for (const auto& f : frames) {
    if (auto out = as_output(f)) repaint = out;
  }
  ASSERT_TRUE(repaint);
  EXPECT_EQ(repaint->seq, last);
  EXPECT_NE(output_bytes(*repaint).find("gamma"), std::string::npos);

  // from_seq 1: the ring from seq 1 on.
  auto v2 = client();
  const auto outputs_of = [](const std::vector<proto::Envelope>& frames) {
    std::vector<proto::OutputEvent> out;
    for (const auto& f : frames) {
      if (auto o = as_output(f)) out.push_back(*o);
    }
    return out;
  };
  frames = subscribe_and_read(v2, subscribe(id, AttachIntent::Viewer, {}, 1),
                              [&](const auto& f) { return outputs_of(f).size() >= last; });
  ASSERT_TRUE(has_kind(frames, "subscribed"));
  std::string replayed;
  std::uint64_t seq = 1;
  for (const auto& out : outputs_of(frames)) {
    EXPECT_EQ(out.seq, seq++);
    replayed += output_bytes(out);
  }
  EXPECT_EQ(seq, last + 1);
  EXPECT_EQ(replayed, text.substr(chunks[0].size()));

  // from_seq past the newest chunk: nothing but the size.
  auto v3 = client();
  frames = subscribe_and_read(v3, subscribe(id, AttachIntent::Viewer, {}, last + 5),
                              [&](const auto& f) { return has_kind(f, "size"); });
  ASSERT_TRUE(has_kind(frames, "size"));
  EXPECT_TRUE(outputs_of(frames).empty());
  ASSERT_TRUE(a.send_record("input", input(id, "delta\n")));
  auto first = v3.read_kind("output");
  ASSERT_TRUE(first);
  EXPECT_EQ(as_output(*first)->seq, last + 1);  // live output only
}

// A subscriber joining a session that has output hears its repaint before
// the "subscribed" answer, whatever its role: a client acting on the answer
// (ending at once) has the screen it joined.
TEST_F(BrokerTest, TheRepaintComesBeforeTheSubscribedAnswer) {
  auto a = client();
  auto spawned = a.spawn("cat");
  ASSERT_TRUE(spawned);
  const std::uint64_t id = spawned->session_id;
  auto v0 = client();
  ASSERT_TRUE(subscribe_outcome(v0, subscribe(id, AttachIntent::Viewer)));
  ASSERT_TRUE(a.send_record("input", input(id, "alpha\n")));
  std::string seen;
  while (count_of(seen, "alpha\r\n") < 2) {
    auto e = v0.read();
    ASSERT_TRUE(e) << seen;
    if (auto out = as_output(*e)) seen += output_bytes(*out);
  }
  for (const auto& [intent, by] : {std::pair{AttachIntent::Viewer, std::optional<std::string>()},
                                   std::pair{AttachIntent::Control, std::optional<std::string>("B")}}) {
    SCOPED_TRACE(by ? "controller" : "viewer");
    for (int round = 0; round < 10; ++round) {
      auto c = client();
      ASSERT_TRUE(c.send_record("subscribe", subscribe(id, intent, by)));
      std::string before;
      for (;;) {
        auto e = c.read();
        ASSERT_TRUE(e) << "no answer";
        if (e->kind == "subscribed") break;
        if (auto out = as_output(*e)) before += output_bytes(*out);
      }
      EXPECT_NE(before.find("alpha"), std::string::npos) << "round " << round;
    }
  }
}

TEST_F(BrokerTest, ClosingAConnectionReleasesItsControlAndViews) {
  auto controlled = make_perch("ep-close");
  auto viewed = make_perch("ep-viewed");
  auto b = client();
  auto other = b.spawn("cat", {}, "ep-viewed");
  ASSERT_TRUE(other);
  {
    auto a = client();
    ASSERT_TRUE(a.spawn("cat", {}, "ep-close"));
    ASSERT_TRUE(subscribe_outcome(a, subscribe(other->session_id, AttachIntent::Viewer)));
    EXPECT_TRUE(store::read_info_json(controlled)->controlled);
    EXPECT_EQ(store::read_info_json(viewed)->viewer_count, 1u);
  }
  EXPECT_TRUE(eventually([&] {
    auto info = store::read_info_json(controlled);
    return info && !info->controlled && !info->driven_by;
  }));
  EXPECT_TRUE(eventually([&] { return !store::read_info_json(viewed)->viewer_count; }));
  EXPECT_TRUE(store::read_info_json(viewed)->controlled);  // b still controls its own session
}

// Session ids count from 1 again with each broker; the run each row names
// does not repeat, so an attach can tell a new run from the one it had.
TEST_F(BrokerTest, EachSessionRowNamesARunNoOtherBrokerNames) {
  auto a = client();
  auto first = a.spawn("cat", {}, "ep-run");
  ASSERT_TRUE(first);
  auto other_broker = start_test_broker(world_->kyt_home() / "effects-other.log");
  ASSERT_NE(other_broker, nullptr);
  TestBrokerClient b(other_broker->socket_name);
  auto second = b.spawn("cat", {}, "ep-run");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->session_id, second->session_id);
  auto here = a.sessions();
  auto there = b.sessions();
  ASSERT_TRUE(here && there);
  ASSERT_EQ(here->sessions.size(), 1u);
  ASSERT_EQ(there->sessions.size(), 1u);
  EXPECT_FALSE(here->sessions[0].run.empty());
  EXPECT_NE(here->sessions[0].run, there->sessions[0].run);
  other_broker->kill_all_sessions();
  EXPECT_TRUE(eventually([&] { return other_broker->live_session_count() == 0; }));
}

TEST_F(BrokerTest, SessionsRepairsStaleControlMarks) {
  auto perch = make_perch("ep-repair");
  auto a = client();
  auto with_endpoint = a.spawn("cat", {}, "ep-repair");
  auto without = a.spawn("cat");
  ASSERT_TRUE(with_endpoint && without);
  ASSERT_TRUE(a.send_record("unsubscribe", proto::UnsubscribeReq{with_endpoint->session_id}));
  EXPECT_TRUE(eventually([&] { return !store::read_info_json(perch)->controlled; }));
  ASSERT_TRUE(store::set_info_controlled(perch, true));
  ASSERT_TRUE(store::set_info_driven_by(perch, "ghost"));
  ASSERT_TRUE(store::set_info_viewer_count(perch, 4));

  auto sessions = a.sessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->sessions.size(), 2u);
  EXPECT_EQ(sessions->sessions[0], (proto::SessionInfo{with_endpoint->session_id, "ep-repair", 0, std::nullopt,
                                                       sessions->sessions[0].run}));
  EXPECT_EQ(sessions->sessions[1].endpoint, "");
  auto info = store::read_info_json(perch);
  EXPECT_FALSE(info->controlled);
  EXPECT_FALSE(info->driven_by);
  EXPECT_FALSE(info->viewer_count);
}

// Writers waiting for the lock of the file `path` (flock waiters, as
// /proc/locks lists them).
std::size_t lock_waiters(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  const std::string inode = fmt::format(":{} ", st.st_ino);
  std::ifstream locks("/proc/locks");
  std::size_t n = 0;
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) ++n;
  return n;
}

// A sessions query racing an attach's end: the row it read while the
// attach still controlled is older than the marks the attach's end writes.
// Both writes wait on the record's lock (the test's), and whichever lands
// last, the attach that ended leaves no control mark behind (a later attach
// would read the endpoint as controlled by it), round after round.
TEST_F(BrokerTest, ASessionsQueryRacingAnAttachsEndLeavesNoControlMark) {
  auto perch = make_perch("ep-race");
  auto owner = client();
  auto spawned = owner.spawn("cat", {}, "ep-race");
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(owner.send_record("unsubscribe", proto::UnsubscribeReq{spawned->session_id}));
  ASSERT_TRUE(eventually([&] { return !store::read_info_json(perch)->controlled; }));
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto attach = client();
    ASSERT_EQ(subscribe_outcome(attach, subscribe(spawned->session_id, AttachIntent::Control, "B")),
              proto::SubscribeOutcome(proto::SubscribeController{}));
    // The marks read differ from the session's, so the query writes them.
    ASSERT_TRUE(store::set_info_driven_by(perch, "ghost"));
    std::optional<store::InfoLock> held;
    {
      auto lock = store::lock_info(perch);
      ASSERT_TRUE(lock);
      held.emplace(std::move(*lock));
    }
    std::thread asking([&] { (void)client().sessions(); });
    const bool query_waits = eventually([&] { return lock_waiters(perch / ".info.lock") == 1; });
    ASSERT_TRUE(attach.send_record("unsubscribe", proto::UnsubscribeReq{spawned->session_id}));
    const bool end_waits = eventually([&] { return lock_waiters(perch / ".info.lock") == 2; });
    held.reset();
    asking.join();
    ASSERT_TRUE(query_waits && end_waits);
    EXPECT_TRUE(eventually([&] {
      auto info = store::read_info_json(perch);
      return info && !info->controlled && !info->driven_by;
    })) << store::read_info_json(perch)->driven_by.value_or("-");
  }
}

TEST_F(BrokerTest, SpawnsOfOneEndpointShareOneSession) {
  auto a = client();
  auto b = client();
  std::optional<proto::Spawned> first, second;
  std::thread t1([&] { first = a.spawn("cat", {}, "ep-single"); });
  std::thread t2([&] { second = b.spawn("cat", {}, "ep-single"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(broker_->live_session_count(), 1u);
  // Sessions without an endpoint never share.
  auto x = a.spawn("cat");
  auto y = a.spawn("cat");
  ASSERT_TRUE(x && y);
  EXPECT_NE(x->session_id, y->session_id);
}

TEST_F(BrokerTest, ViewerThatStopsReadingIsEvictedAndToldAfterItsBacklog) {
  auto perch = make_perch("ep-flood");
  auto a = client();
  auto spawned = a.spawn("yes", {"flood"}, "ep-flood");
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(a.send_record("unsubscribe", proto::UnsubscribeReq{spawned->session_id}));
  auto v = client();
  ASSERT_TRUE(v.send_record("subscribe", subscribe(spawned->session_id, AttachIntent::Viewer, {}, 0)));
  ASSERT_TRUE(v.read_kind("subscribed"));
  // From here v reads nothing: its channel fills and it is dropped.
  EXPECT_TRUE(eventually([&] {
    auto info = store::read_info_json(perch);
    return info && !info->viewer_count;
  }));
  std::optional<std::uint64_t> prev;
  bool told = false;
  while (auto e = v.read()) {
    if (e->kind == "viewer_evicted") {
      EXPECT_EQ(json::from_value<proto::ViewerEvictedEvent>(e->payload).value().session_id, spawned->session_id);
      told = true;
      break;
    }
    if (auto out = as_output(*e)) {
      if (prev && out->seq != *prev + 1) ADD_FAILURE() << "gap after seq " << *prev << ": " << out->seq;
      prev = out->seq;
    }
  }
  EXPECT_TRUE(told);
}

}  // namespace
}  // namespace kyt::daemon::testing
