/*
 * Drives run_brain_on to its end against a scripted fake broker, or against an empty directory,
 * and checks what it left behind. The brain's outside work is replaced by callbacks that fill a
 * Record, so starts, readiness writes and log lines can be counted after the return. Since the
 * loop ends only on failure, each broker script must at some point close the connection or answer
 * net-status with an error, or the test would never finish. The order of requests the fake saw
 * then shows which branch each pass took.
 */
#include "kyt-brain/brain_main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "kyt-ipc/broker_fake.h"
#include "test-support/temp_dir.h"

namespace kyt::brain {
namespace {

using daemon::BrainStartReason;
namespace fakes = daemon::testing;

using proto::Envelope;
using fakes::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the brain did, recorded through its services.
struct Record {
  // Emitted lines in order, without the newline that the default stderr writer would append.
  std::vector<std::string> lines;
  // A vector rather than a flag, so that a second start would show up as a second entry.
  std::vector<ConsumerStart> consumers;
  std::vector<BrainStartReason> side_threads;
  int persisted = 0;
  int ready_writes = 0;
};

// The callbacks hold `rec` by reference, so it must outlive the run. The generation is checked
// against 6, which is why the tests all start the brain with that number.
BrainServices recording(Record& rec, bool pump = true) {
  BrainServices s;
  s.persist_stderr = [&rec](std::uint64_t g) {
    EXPECT_EQ(g, 6u);
    ++rec.persisted;
  };
  s.peer_pump_enabled = [pump] { return pump; };
  s.write_ready = [&rec](std::uint64_t) { ++rec.ready_writes; };
  s.start_side_threads = [&rec](BrainStartReason r) { rec.side_threads.push_back(r); };
  s.start_consumers = [&rec](const ConsumerStart& c) { rec.consumers.push_back(c); };
  s.emit = [&rec](std::string_view l) { rec.lines.emplace_back(l); };
  return s;
}

// Only the injected sleep is skipped. Once the network is enabled, a pass waits on the connection
// in real time for up to `loop_period`, so tests that get that far may need to set it.
BrainTiming no_waits(int attempts = 300) {
  BrainTiming t;
  t.connect_attempts = attempts;
  t.sleep = [](std::chrono::milliseconds) {};
  return t;
}

Envelope status(bool enabled, std::optional<std::string> node) {
  proto::NetStatusReply reply;
  reply.enabled = enabled;
  reply.node_id_hex = std::move(node);
  return proto::record_envelope("net-status-reply", reply);
}

Envelope sessions(std::vector<std::uint64_t> ids) {
  proto::SessionsReply reply;
  for (auto id : ids) reply.sessions.push_back({id, "ep", 0, std::nullopt});
  return proto::record_envelope("sessions-reply", reply);
}

// A broker whose net-status answers follow `statuses`; when they run out it
// closes the connection, as a broker that exits. It also exits right after
// answering the `closing_sessions`-th "sessions" request (0: never).
fakes::Script broker_script(std::vector<Envelope> statuses, std::vector<std::uint64_t> session_ids,
                            std::size_t closing_sessions = 0) {
  // The counters sit behind shared pointers because the lambda captures by value and its call
  // operator is const: copies of the script share one position, and a call can still advance it.
  auto queue = std::make_shared<std::vector<Envelope>>(std::move(statuses));
  auto next = std::make_shared<std::size_t>(0);
  auto asked = std::make_shared<std::size_t>(0);
  return [=](const Envelope& r) {
    // The count is raised before it is compared, so the first request is number 1 and a
    // `closing_sessions` of 0 never matches. The listing made while resuming cursors counts too: 3
    // means that one plus two loop passes.
    if (r.kind == "sessions") return Answer{{sessions(session_ids)}, ++*asked == closing_sessions};
    if (r.kind == "net-status") {
      if (*next >= queue->size()) return Answer{{}, true};
      return Answer{{(*queue)[(*next)++]}};
    }
    return Answer{{proto::record_envelope("error", proto::ErrorEvent{"unknown command kind " + r.kind})}};
  };
}

const std::string kName = "kyt-daemon-broker-00000000000000aa.sock";

TEST(BrainMain, GivesUpAfterTheConnectAttemptsWithoutALine) {
  kyt::testing::TempDir dir;
  Record rec;
  int sleeps = 0;
  BrainTiming timing = no_waits(300);
  timing.sleep = [&](std::chrono::milliseconds d) {
    // no_waits leaves `connect_retry` at its default, so this pins that default to 10 ms.
    EXPECT_EQ(d, std::chrono::milliseconds(10));
    ++sleeps;
  };
  const BrokerError error = run_brain_on(6, BrainStartReason::Cold, kName, dir.path(), recording(rec), timing);
  EXPECT_EQ(error.kind, proto::IpcErrc::NotFound);
  EXPECT_EQ(sleeps, 300);
  EXPECT_TRUE(rec.lines.empty());
  // Standard error is redirected before the first connect attempt, while readiness is written only
  // after a connection, hence one and zero.
  EXPECT_EQ(rec.persisted, 1);
  EXPECT_EQ(rec.ready_writes, 0);
}

// Once the network is enabled the status is not asked again: the brain
// waits on its connection, notices the broker's exit as it happens (a pass
// of ten minutes never runs out here), and asks only for the sessions.
TEST(BrainMain, ResumesSessionsStartsConsumersOnceAndExitsWhenTheBrokerGoes) {
  kyt::testing::TempDir dir;
  // Request 1 for sessions is the resume, request 2 ends the pass with the network off, and
  // request 3 ends the pass that enables it and closes the connection. That pass still writes
  // readiness; the next one finds the connection ended.
  fakes::FakeBroker broker(dir.path(), kName, broker_script({status(false, "ab"), status(true, "ab")}, {3, 7}, 3));
  Record rec;
  BrainTiming timing = no_waits();
  timing.loop_period = std::chrono::minutes(10);
  const BrokerError error = run_brain_on(6, BrainStartReason::Crash, kName, dir.path(), recording(rec), timing);
  EXPECT_EQ(error.kind, proto::IpcErrc::UnexpectedEof);
  ASSERT_EQ(rec.lines.size(), 4u);
  EXPECT_EQ(rec.lines[0], "BRAIN_UP: connected to broker " + kName + " (pid " + std::to_string(::getpid()) +
                              ", generation 6, start-reason crash)");
  EXPECT_EQ(rec.lines[1], "BRAIN_RESUMED: re-established 2 session cursor(s): [3, 7]");
  EXPECT_EQ(rec.lines[2], "BRAIN_NET_CONSUMERS_UP: net enabled (node ab) \u2014 dispatcher + peer pump started");
  EXPECT_THAT(rec.lines[3], ::testing::StartsWith("BRAIN_BROKER_LOST: "));
  EXPECT_THAT(rec.lines[3], HasSubstr(" \u2014 exiting for supervised respawn"));
  ASSERT_EQ(rec.consumers.size(), 1u);
  EXPECT_EQ(rec.consumers[0].node_id_hex, "ab");
  EXPECT_EQ(rec.consumers[0].broker_socket_name, kName);
  EXPECT_TRUE(rec.consumers[0].start_pump);
  EXPECT_THAT(rec.side_threads, ElementsAre(BrainStartReason::Crash));
  EXPECT_EQ(rec.ready_writes, 1 + 2);  // once after connecting, once per pass
  // The broker sees: sessions, then net-status and sessions per pass until
  // the network is enabled.
  EXPECT_THAT(broker.peer().request_kinds(),
              ElementsAre("sessions", "net-status", "sessions", "net-status", "sessions"));
  EXPECT_TRUE(broker.hello_ok());
}

// After the network is enabled, a pass that sees nothing from the broker
// asks for the sessions and refreshes readiness again.
TEST(BrainMain, PassesGoOnWhileTheBrokerStaysAndTheStatusIsNotAskedAgain) {
  kyt::testing::TempDir dir;
  // Resume is sessions request 1 and the enabling pass makes request 2, so two quiet passes follow
  // before request 4 closes. Only one status is queued: asking again would end the run early and
  // change the request list.
  fakes::FakeBroker broker(dir.path(), kName, broker_script({status(true, "ab")}, {}, 4));
  Record rec;
  BrainTiming timing = no_waits();
  // Quiet passes wait on the real clock, so a short period keeps them quick.
  timing.loop_period = std::chrono::milliseconds(1);
  const BrokerError error = run_brain_on(6, BrainStartReason::Cold, kName, dir.path(), recording(rec), timing);
  EXPECT_EQ(error.kind, proto::IpcErrc::UnexpectedEof);
  EXPECT_EQ(rec.ready_writes, 1 + 3);
  EXPECT_THAT(broker.peer().request_kinds(), ElementsAre("sessions", "net-status", "sessions", "sessions", "sessions"));
  EXPECT_EQ(rec.consumers.size(), 1u);
}

TEST(BrainMain, NoNodeIdAndNoPumpStillAnnounceTheConsumers) {
  kyt::testing::TempDir dir;
  // Closes on the second sessions request, at the end of the very pass that starts the consumers.
  fakes::FakeBroker broker(dir.path(), kName, broker_script({status(true, std::nullopt)}, {}, 2));
  Record rec;
  run_brain_on(6, BrainStartReason::Cold, kName, dir.path(), recording(rec, false), no_waits());
  ASSERT_EQ(rec.lines.size(), 3u);  // nothing between BRAIN_UP and the first pass without sessions
  // A missing node id becomes an empty string, which leaves the blank after "node".
  EXPECT_EQ(rec.lines[1], "BRAIN_NET_CONSUMERS_UP: net enabled (node ) \u2014 dispatcher + peer pump started");
  ASSERT_EQ(rec.consumers.size(), 1u);
  EXPECT_FALSE(rec.consumers[0].start_pump);
}

TEST(BrainMain, FailedSessionListingIsNotFatalAndAnErrorAnswerEndsTheBrain) {
  kyt::testing::TempDir dir;
  // Neither answer closes the connection, so the run ends because net-status returned an error,
  // not because the broker went away.
  fakes::FakeBroker broker(dir.path(), kName, [](const Envelope& r) {
    if (r.kind == "sessions") return Answer{{proto::record_envelope("error", proto::ErrorEvent{"table locked"})}};
    return Answer{{proto::record_envelope("error", proto::ErrorEvent{"net host gone"})}};
  });
  Record rec;
  const BrokerError error = run_brain_on(6, BrainStartReason::Update, kName, dir.path(), recording(rec), no_waits());
  EXPECT_EQ(error.message, "net host gone");
  ASSERT_EQ(rec.lines.size(), 3u);
  EXPECT_EQ(rec.lines[1], "BRAIN_RESUME_NONFATAL: table locked \u2014 no sessions resumed, continuing");
  EXPECT_EQ(rec.lines[2], "BRAIN_BROKER_LOST: net host gone \u2014 exiting for supervised respawn");
  // The failed status returns before the pass reaches its own readiness write, leaving just the
  // one made after connecting.
  EXPECT_EQ(rec.ready_writes, 1);
  EXPECT_TRUE(rec.consumers.empty());
}

}  // namespace
}  // namespace kyt::brain
