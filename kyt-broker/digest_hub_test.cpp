/*
 * Tests the digest hub at two levels: versioning and deltas directly on a hub object, and the
 * request protocol through a real socket served by a background thread. In the socket tests the
 * computation returns whatever the test last stored for an id, so a change takes two steps: set
 * the turns, then cause a recompute by a request or a direct call. Pushes arrive asynchronously,
 * so the tests read with deadlines, and silence is judged by a short timeout.
 */
#include "kyt-broker/digest_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kyt-ipc/digest_client.h"
#include "kyt-json/json_writer.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_kinds.h"
#include "kyt-proto/ipc_socket_names.h"
#include "test-support/kyt_env.h"

namespace kyt::daemon {
namespace {

using proto::DigestUpdate;
using proto::Envelope;
using proto::Turn;

Turn turn(const std::string& input) {
  Turn t;
  t.input = input;
  return t;
}

std::vector<Turn> turns(std::initializer_list<const char*> inputs) {
  std::vector<Turn> out;
  for (const char* i : inputs) out.push_back(turn(i));
  return out;
}

// A hub whose computation returns whatever the test set for the id.
class DigestHubTest : public kyt::testing::KytTest {
 protected:
  void SetUp() override {
    // Runs on the hub's connection threads as well as on the test's own, hence the mutex around
    // next_ and the atomic counter. An id that was never set yields an empty turn list.
    hub_ = std::make_shared<DigestHub>([this](std::string_view id, const proto::DigestOverride&) {
      ++computed_;
      std::lock_guard lock(mutex_);
      return next_[std::string(id)];
    });
    server_ = std::thread([this] { (void)serve_digest_hub(addr(), hub_); });
    // Wait for the socket to come up.
    for (int i = 0; i < 500 && !addr().connect(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The serving loop returns only when listening or accepting fails, so a join here would block.
  void TearDown() override { server_.detach(); }

  SocketAddr addr() const { return {kyt.runtime_dir(), proto::socket_names_for(kyt.kyt_home()).digest}; }
  void set(const std::string& id, std::vector<Turn> t) {
    std::lock_guard lock(mutex_);
    next_[id] = std::move(t);
  }
  platform::LocalStream client() {
    auto conn = addr().connect_ipc();
    EXPECT_TRUE(conn) << conn.error().message;
    return std::move(*conn);
  }
  static void send(platform::LocalStream& conn, std::string_view kind, const proto::DigestReq& req) {
    ASSERT_TRUE(proto::write_ipc_frame(conn, proto::record_envelope(std::string(kind), req)));
  }
  static std::string read_text(platform::LocalStream& conn) {
    conn.set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    auto frame = proto::read_ipc_frame(conn);
    // A failed read becomes text starting with '<', which no frame kind used here does, so tests
    // can check for a closed connection by the first character.
    if (!frame) return "<" + frame.error().message + ">";
    return frame->kind + " " + json::to_string(frame->payload);
  }
  static DigestUpdate read_update(platform::LocalStream& conn) {
    conn.set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    auto frame = proto::read_ipc_frame(conn);
    EXPECT_TRUE(frame);
    // A failed read yields version 0 besides failing the test, and the draining thread further
    // down uses that to stop.
    if (!frame) return {};
    EXPECT_EQ(frame->kind, "digest_delta");
    auto update = proto::read_payload<DigestUpdate>(frame->payload);
    EXPECT_TRUE(update);
    return update ? *update : DigestUpdate{};
  }
  // True when nothing arrives within a short wait.
  static bool quiet(platform::LocalStream& conn) {
    conn.set_read_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    // A closed connection also counts as quiet, so tests that need it still open go on to read a
    // real frame from it.
    return !proto::read_ipc_frame(conn);
  }
  proto::DigestResult snapshot(const std::string& id) {
    auto r = proto::fetch_digest_snapshot_on(client(), id, {});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : proto::DigestResult{};
  }
  // Success means only that the request was written. The recompute happens later on the hub's
  // thread, so callers wait for the resulting push.
  void reproject(const std::string& id) { ASSERT_TRUE(proto::request_digest_reproject_on(client(), id)); }

  std::shared_ptr<DigestHub> hub_;
  std::thread server_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Turn>> next_;
  std::atomic<int> computed_{0};
};

TEST(DigestHubVersions, ChangesBumpAndPushOnlyTheTail) {
  DigestHub hub([](std::string_view, const proto::DigestOverride&) { return std::vector<Turn>{}; });
  auto q = std::make_shared<DigestSubscriberQueue>();
  // Subscribing before the first change lets the queue collect every push of the sequence below.
  EXPECT_EQ(hub.subscribe("a", q).version, 0u);
  EXPECT_EQ(hub.version_digest("a", {}).version, 0u);  // unchanged: no bump
  EXPECT_EQ(hub.version_digest("a", turns({"x", "y"})).version, 1u);
  EXPECT_EQ(hub.version_digest("a", turns({"x", "y"})).version, 1u);
  EXPECT_EQ(hub.version_digest("a", turns({"x", "y", "z"})).version, 2u);
  EXPECT_EQ(hub.version_digest("a", turns({"x", "Y", "z"})).version, 3u);
  EXPECT_EQ(hub.version_digest("a", turns({"x"})).version, 4u);
  // Without this the draining loop would block once the queue is empty; closing the sender makes
  // it end after the last push.
  q->close_sender();
  std::vector<std::string> pushed;
  while (auto p = q->wait_next()) pushed.push_back(*p->frame_body);
  // Six computations give four pushes, since two of them changed nothing. Their start positions
  // are 0, 2, 1 and 1: a first fill, an append, an edit in the middle and a truncation.
  EXPECT_EQ(pushed, (std::vector<std::string>{
                        R"({"protocol_version":1,"kind":"digest_delta","payload":{"version":1,"from":0,"turns":[{"input":"x","entries":[]},{"input":"y","entries":[]}]}})",
                        R"({"protocol_version":1,"kind":"digest_delta","payload":{"version":2,"from":2,"turns":[{"input":"z","entries":[]}]}})",
                        R"({"protocol_version":1,"kind":"digest_delta","payload":{"version":3,"from":1,"turns":[{"input":"Y","entries":[]},{"input":"z","entries":[]}]}})",
                        R"({"protocol_version":1,"kind":"digest_delta","payload":{"version":4,"from":1,"turns":[]}})",
                    }));
}

TEST_F(DigestHubTest, SnapshotsAnswerVersionAndDigest) {
  EXPECT_EQ(json::to_string(json::to_value(snapshot("a"))), R"({"version":0})");
  set("a", turns({"x"}));
  EXPECT_EQ(json::to_string(json::to_value(snapshot("a"))),
            R"({"digest":{"turns":[{"input":"x","entries":[]}]},"version":1})");
  set("a", {});
  // Emptying a list that had content is a change of its own, so the digest is present but empty,
  // unlike the answer at version 0 above.
  EXPECT_EQ(json::to_string(json::to_value(snapshot("a"))), R"({"digest":{"turns":[]},"version":2})");
}

TEST_F(DigestHubTest, RequestModeIgnoresOtherKindsAndReprojectsSilently) {
  auto conn = client();
  set("a", turns({"x"}));
  send(conn, "digest_reproject", {"a", 0, {}});
  ASSERT_TRUE(proto::write_ipc_frame(conn, Envelope::make("what")));
  EXPECT_TRUE(quiet(conn));
  send(conn, "digest_snapshot", {"a", 0, {}});
  // The snapshot computes again but finds the turns the reproject stored, so the version stays at
  // 1. The answer also proves that the unknown kind did not end the connection.
  EXPECT_EQ(read_text(conn), R"(digest_result {"digest":{"turns":[{"input":"x","entries":[]}]},"version":1})");
}

TEST_F(DigestHubTest, BadRequestsCloseTheConnection) {
  auto conn = client();
  // The payload is an object without the request's fields, so it does not decode.
  ASSERT_TRUE(proto::write_ipc_frame(conn, Envelope::make("digest_snapshot", json::Value::object())));
  EXPECT_EQ(read_text(conn).front(), '<');
  auto broker = addr().connect();
  ASSERT_TRUE(broker);
  // The hub serves the brain role, so a hello with another role is turned away.
  ASSERT_TRUE(proto::send_hello(*broker, proto::Role::Broker));
  // The hub may close on the hello alone, before the request is written:
  // the write may then fail; either way the connection ends unanswered.
  (void)proto::write_ipc_frame(*broker, proto::record_envelope("digest_snapshot", proto::DigestReq{"a", 0, {}}));
  EXPECT_EQ(read_text(*broker).front(), '<');
}

TEST_F(DigestHubTest, IdsThatAreNotEndpointIdsReadNothing) {
  EXPECT_EQ(json::to_string(json::to_value(snapshot("../x"))), R"({"version":0})");
  // The id is checked before the computation, so a path-like id never reaches it.
  EXPECT_EQ(computed_.load(), 0);
  EXPECT_FALSE(hub_->has_slot("../x"));
}

TEST_F(DigestHubTest, SubscribersGetTheWholeDigestThenEveryChange) {
  auto s1 = client();
  auto s2 = client();
  send(s1, "digest_subscribe", {"a", 0, {}});
  // Reading the start state proves s1 is registered before the turns change, so the next change
  // must reach it as a push.
  EXPECT_EQ(read_update(s1), (DigestUpdate{0, 0, {}}));
  set("a", turns({"x"}));
  // This subscribe itself recomputes and raises the version to 1. s1 gets that as a push and s2 as
  // its start state, and the two look alike because the shared prefix is 0.
  send(s2, "digest_subscribe", {"a", 0, {}});
  EXPECT_EQ(read_update(s2), (DigestUpdate{1, 0, turns({"x"})}));
  EXPECT_EQ(read_update(s1), (DigestUpdate{1, 0, turns({"x"})}));
  set("a", turns({"x", "y"}));
  reproject("a");
  EXPECT_EQ(read_update(s1), (DigestUpdate{2, 1, turns({"y"})}));
  EXPECT_EQ(read_update(s2), (DigestUpdate{2, 1, turns({"y"})}));
  reproject("a");  // unchanged: nothing pushed
  EXPECT_TRUE(quiet(s1));

  // A subscriber that went away is dropped at the next push, not before.
  { platform::LocalStream gone = std::move(s2); }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The hub notices a departed reader only when an offer fails, and nothing has changed since it
  // left, so both are still counted.
  EXPECT_EQ(hub_->subscriber_count("a"), 2u);
  set("a", turns({"x", "y", "z"}));
  reproject("a");
  EXPECT_EQ(read_update(s1).version, 3u);
  // The broken socket shows when the subscriber's own writer thread fails
  // to write, so the drop comes at one of the following pushes.
  std::uint64_t version = 3;
  for (int round = 0; round < 100 && hub_->subscriber_count("a") != 1u; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    set("a", turns({std::to_string(round).c_str()}));
    reproject("a");
    // Each round stores a different text, so each one must raise the version by exactly one.
    // Reading it here also keeps s1 from falling behind.
    EXPECT_EQ(read_update(s1).version, ++version);
  }
  EXPECT_EQ(hub_->subscriber_count("a"), 1u);
}

TEST_F(DigestHubTest, FromVersionSkipsWhatTheFollowerHas) {
  for (int v = 1; v <= 4; ++v) {
    set("a", turns({std::to_string(v).c_str()}));
    ASSERT_EQ(hub_->recompute("a", {}).version, static_cast<std::uint64_t>(v));
  }
  auto at4 = client();
  // The follower claims version 5 while the hub is at 4, so it gets no start state.
  send(at4, "digest_subscribe", {"a", 5, {}});
  // The wait also gives the hub time to register the subscription before version 5 is made.
  EXPECT_TRUE(quiet(at4));
  set("a", turns({"5"}));
  ASSERT_EQ(hub_->recompute("a", {}).version, 5u);
  auto at5 = client();
  send(at5, "digest_subscribe", {"a", 5, {}});
  EXPECT_EQ(read_update(at5), (DigestUpdate{5, 0, turns({"5"})}));
  EXPECT_TRUE(quiet(at4));  // the update to 5 is dropped
  set("a", turns({"6"}));
  ASSERT_EQ(hub_->recompute("a", {}).version, 6u);
  // The turns "5" and "6" share no prefix, so this delta carries the whole list and is usable even
  // though version 5 was skipped.
  EXPECT_EQ(read_update(at4), (DigestUpdate{6, 0, turns({"6"})}));
}

TEST_F(DigestHubTest, AFollowerThatNeverReadsIsCutOffAndOthersKeepReceiving) {
  auto stuck = client();
  auto reader = client();
  send(stuck, "digest_subscribe", {"a", 0, {}});
  send(reader, "digest_subscribe", {"a", 0, {}});
  EXPECT_EQ(read_update(reader).version, 0u);
  // Both subscriptions are in the table before the digest starts changing:
  // a subscribe still being served would compute a digest of its own.
  for (int i = 0; i < 2000 && hub_->subscriber_count("a") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(hub_->subscriber_count("a"), 2u);
  // Written by the draining thread and read by the loop that makes changes, which uses it to limit
  // how far the reader lags.
  std::atomic<std::uint64_t> last{0};
  std::thread drain([&] {
    while (last < 400) {
      auto u = read_update(reader);
      if (u.version == 0) return;  // the connection ended
      last = u.version;
    }
  });
  // Changes of 8 KiB each; the reader is kept within 100 updates of the hub
  // so that only the follower that never reads passes the queue's bound.
  const std::string big(8 * 1024, 'w');
  // 400 updates of 8 KiB come to a little over 3 MiB, far below the byte bound, so the follower
  // that never reads is cut off by the count of 256 once its socket accepts no more.
  for (std::uint64_t v = 1; v <= 400; ++v) {
    set("a", turns({(big + std::to_string(v)).c_str()}));
    EXPECT_EQ(hub_->recompute("a", {}).version, v);
    // Pauses while the reader is 100 or more versions behind, for about ten seconds at most, so a
    // stalled reader fails the test instead of hanging it.
    for (int i = 0; i < 2000 && v >= last + 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  drain.join();
  EXPECT_EQ(last.load(), 400u);
  // Only the reading follower is left; the stuck one was removed when its queue refused a push.
  EXPECT_EQ(hub_->subscriber_count("a"), 1u);
}

}  // namespace
}  // namespace kyt::daemon
