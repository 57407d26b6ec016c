// The dispatcher and the message feed against a real broker whose network
// host is an in-memory table of streams that "peers" open and write.
#include "kyt-brain/stream_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "kyt-brain/node_ids_test_support.h"
#include "kyt-broker/broker_test_support.h"
#include "kyt-identity/attachment_store.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-nethost/net_host_fake.h"
#include "kyt-remote/serve_probe_answer.h"
#include "test-support/eventually.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/notif_store.h"
#include "kyt-store/spool.h"

namespace kyt::brain {
namespace {

using namespace std::chrono_literals;
using daemon::testing::BrokerFixture;
using kyt::testing::eventually;

const std::string kStranger(64, 'c');

// Streams opened by peers: rows not initiated here, and chunks written to
// the subscriber as they arrive.
class PeerStreamsHost : public daemon::FakeNetHost {
 public:
  PeerStreamsHost() { node_id = kOwn; }

  std::uint64_t peer_opens(const std::string& peer) {
    std::lock_guard lock(mutex);
    const std::uint64_t id = next_++;
    streams[id].conn_id = 1;
    remotes_[id] = peer;
    return id;
  }
  std::uint64_t local_opens() {
    std::lock_guard lock(mutex);
    const std::uint64_t id = next_++;
    streams[id].conn_id = 1;
    remotes_[id] = kPeer;
    local_.insert(id);
    return id;
  }
  void peer_writes(std::uint64_t id, const std::string& bytes, bool finish = false) {
    std::lock_guard lock(mutex);
    Stream& s = streams[id];
    if (!bytes.empty()) {
      s.chunks.push_back(bytes);
      if (s.subscriber)
        daemon::send_envelope(*s.subscriber,
                              proto::net_stream_data_envelope(
                                  id, s.chunks.size() - 1,
                                  std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    }
    if (finish) {
      s.finished = true;
      if (s.subscriber)
        daemon::send_envelope(*s.subscriber,
                              proto::record_envelope("net-stream-eof", proto::NetStreamEof{id, s.chunks.size()}));
    }
  }
  // What this node wrote on the stream and whether it finished its half.
  std::pair<std::string, bool> answer(std::uint64_t id) {
    std::lock_guard lock(mutex);
    const Stream& s = streams[id];
    return {std::string(s.sent.begin(), s.sent.end()), s.send_finished};
  }
  int subscriptions(std::uint64_t id) {
    std::lock_guard lock(mutex);
    return subscribed_[id];
  }
  // The broker connection that last subscribed to the stream (kept alive
  // here, so a later connection never shares its address).
  daemon::ConnWriterPtr subscriber_of(std::uint64_t id) {
    std::lock_guard lock(mutex);
    return writers_[id];
  }

  std::vector<proto::NetStreamInfo> stream_infos() override {
    std::lock_guard lock(mutex);
    std::vector<proto::NetStreamInfo> rows;
    for (const auto& [id, s] : streams)
      rows.push_back({id, s.conn_id, remotes_[id], s.chunks.size(), s.finished, local_.contains(id)});
    return rows;
  }
  daemon::NetHostResult<void> subscribe_stream(std::uint64_t id, const daemon::ConnWriterPtr& writer,
                                               std::uint64_t from_seq) override {
    std::lock_guard lock(mutex);
    ++subscribed_[id];
    writers_[id] = writer;
    return FakeNetHost::subscribe_stream(id, writer, from_seq);
  }
  void unsubscribe_stream(std::uint64_t id, const daemon::ConnWriterPtr& writer) override {
    std::lock_guard lock(mutex);
    FakeNetHost::unsubscribe_stream(id, writer);
  }

 private:
  std::uint64_t next_ = 100;
  std::map<std::uint64_t, std::string> remotes_;
  std::set<std::uint64_t> local_;
  std::map<std::uint64_t, int> subscribed_;
  std::map<std::uint64_t, daemon::ConnWriterPtr> writers_;
};

// The standard-error lines of the dispatcher and its threads.
struct DispatcherLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

class DispatcherTest : public BrokerFixture {
 protected:
  void SetUp() override {
    BrokerFixture::SetUp();
    ASSERT_TRUE(broker_->attach_net_host(host_));
    serve_ = std::make_shared<ServeSetup>();
    serve_->services = brain_stream_services(broker_->socket_name);
    serve_->admits = [](std::string_view peer) { return peer_may_open_streams(peer, kOwn); };
    // A roster where kPeer is a member of the held subnet "home".
    store::SubnetStore subnets;
    subnets.subnets.push_back({"home", std::string(40, '0'), 1, std::nullopt, std::nullopt, "1", false});
    ASSERT_TRUE(subnets.save());
    store::RosterStore roster;
    roster.upsert_member("home", kPeer, "peer", "m", std::nullopt, "0", 1);
    roster.upsert_member("home", kStranger, "gone", "m", std::nullopt, "0", 1);
    roster.add_tombstone("home", kStranger, "1");
    ASSERT_TRUE(roster.save());
  }
  void TearDown() override {
    stop_.request_stop();
    if (loop_.joinable()) loop_.join();
    BrokerFixture::TearDown();
  }

  void run(DispatcherSetup setup = {}) {
    setup.broker_socket = broker_->socket_name;
    setup.paths = BrainPaths::of_data_home();
    setup.serve = serve_;
    setup.poll = 10ms;
    auto lines = lines_;
    setup.emit = [lines](std::string_view line) { lines->add(line); };
    loop_ = std::thread([this, setup] {
      auto ran = dispatch_incoming_streams(setup, stop_.get_token());
      EXPECT_TRUE(ran) << ran.error();
    });
  }
  bool answered(std::uint64_t id, const std::string& text) {
    return eventually([&] { return host_->answer(id) == std::pair<std::string, bool>{text, true}; }, 20s);
  }

  std::shared_ptr<PeerStreamsHost> host_ = std::make_shared<PeerStreamsHost>();
  std::shared_ptr<ServeSetup> serve_;
  std::shared_ptr<DispatcherLines> lines_ = std::make_shared<DispatcherLines>();
  std::stop_source stop_;
  std::thread loop_;
};

std::string message_line(const std::string& target, const std::string& op, const std::string& body = "hi") {
  return R"({"target":")" + target + R"(","from":"carol","body":")" + body + R"(","op_id":")" + op + "\"}\n";
}

TEST_F(DispatcherTest, AMessageStreamIsAnsweredOnceAndAResendIsADuplicate) {
  make_perch("bob");
  run();
  const auto first = host_->peer_opens(kPeer);
  host_->peer_writes(first, message_line("bob", "B:cli:1"), true);
  EXPECT_TRUE(answered(first, "{\"outcome\":\"spooled\"}\n"));
  const auto again = host_->peer_opens(kPeer);
  host_->peer_writes(again, message_line("bob", "B:cli:1"), true);
  EXPECT_TRUE(answered(again, "{\"outcome\":\"duplicate\"}\n"));
  const auto ghost = host_->peer_opens(kPeer);
  host_->peer_writes(ghost, message_line("ghost", "B:cli:2"), true);
  EXPECT_TRUE(answered(ghost, "{\"outcome\":\"no_perch\"}\n"));
  auto rows = store::Spool::pending_rows(store::perch_dir("bob"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(DispatcherTest, TheFeedDeliversEveryLineButAnswersOnlyTheFirstValidOne) {
  make_perch("many");
  run();
  const auto id = host_->peer_opens(kPeer);
  // The first line is routed here but does not decode (op_id a number).
  host_->peer_writes(id, R"({"target":"many","from":"x","body":"b","op_id":5})" "\n" + message_line("many", "1"));
  EXPECT_TRUE(answered(id, "{\"outcome\":\"spooled\"}\n"));
  // A line split over two chunks, then the end.
  const std::string second = message_line("many", "2", "second");
  host_->peer_writes(id, second.substr(0, 10));
  host_->peer_writes(id, second.substr(10), true);
  EXPECT_TRUE(eventually([&] {
    auto rows = store::Spool::pending_rows(store::perch_dir("many"));
    return rows && rows->size() == 2;
  }));
  EXPECT_EQ(host_->answer(id).first, "{\"outcome\":\"spooled\"}\n");

  // No valid line at all: nothing delivered, no answer (the stream ends empty).
  const auto empty = host_->peer_opens(kPeer);
  host_->peer_writes(empty, R"({"target":"many","op_id":"3"})" "\n", true);
  const auto probe = host_->peer_opens(kPeer);
  host_->peer_writes(probe, "not json\n", true);
  ASSERT_TRUE(eventually([&] { return lines_->has("DISPATCH:" + std::to_string(probe) + ":Unknown"); }));
  EXPECT_TRUE(eventually([&] { return host_->answer(empty).second; }));
  EXPECT_EQ(host_->answer(empty).first, "");
}

TEST_F(DispatcherTest, AServeProbeIsAnsweredForHeldSubnetsOnly) {
  run();
  const std::vector<std::pair<std::string, bool>> cases{{"home", true}, {"elsewhere", false}};
  for (const auto& [subnet, serving] : cases) {
    const auto id = host_->peer_opens(kPeer);
    host_->peer_writes(id, R"({"kind":"request","serve_probe":")" + subnet + "\"}\n", true);
    EXPECT_TRUE(answered(id, std::string(R"({"kind":"reply","serving":)") + (serving ? "true" : "false") + "}\n"))
        << subnet;
  }
}

TEST_F(DispatcherTest, OnlyPeerOpenedStreamsWithDataAreServedAndEachOnce) {
  make_perch("once");
  run();
  const auto local = host_->local_opens();
  host_->peer_writes(local, message_line("once", "L"), true);
  const auto waiting = host_->peer_opens(kPeer);
  std::this_thread::sleep_for(100ms);  // several polls while it has no chunk
  EXPECT_EQ(host_->subscriptions(waiting), 0);
  host_->peer_writes(waiting, message_line("once", "W"));
  EXPECT_TRUE(answered(waiting, "{\"outcome\":\"spooled\"}\n"));
  std::this_thread::sleep_for(100ms);  // more polls: still served once
  host_->peer_writes(waiting, "", true);
  // One subscription: the feed reads on from where the first line's read
  // stopped, the stream is never read again from its start.
  EXPECT_TRUE(eventually([&] { return host_->subscriptions(waiting) == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host_->subscriptions(waiting), 1);
  EXPECT_EQ(host_->subscriptions(local), 0);
  EXPECT_EQ(host_->answer(local), (std::pair<std::string, bool>{"", false}));
}

TEST_F(DispatcherTest, FirstLinesThatNameNoServiceAreUnknownAndLeftAlone) {
  run();
  struct Case {
    std::string bytes;
    bool finish;
  };
  const std::vector<Case> cases{
      {"not json\n", false},
      {R"({"kind":"request","endpoint":"a"})", true},          // ends without a line feed
      {R"({"subnet":"x","node":"n"})" "\n", false},            // a label update without its label
      {R"({"kind":"request","serve":1})" "\n", false},         // a request naming no service
      {R"({"target":"a","op_id":"b"} trailing)" "\n", false},  // not one JSON value
  };
  std::vector<std::uint64_t> ids;
  for (const Case& c : cases) {
    const auto id = host_->peer_opens(kPeer);
    host_->peer_writes(id, c.bytes, c.finish);
    ids.push_back(id);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].bytes);
    EXPECT_TRUE(eventually([&] { return lines_->has("DISPATCH:" + std::to_string(ids[i]) + ":Unknown"); }));
    EXPECT_EQ(host_->answer(ids[i]), (std::pair<std::string, bool>{"", false}));
  }
}

TEST_F(DispatcherTest, RestTransferAndAttachStreamsReachTheirServicesOrAreFinishedEmpty) {
  make_perch("edge");
  run();
  const std::vector<std::pair<std::string, std::string>> cases{
      // A perch without a live listener rests suspended until woken.
      {R"({"kind":"request","endpoint":"edge","event":"wake","op_id":"o"})" "\n",
       R"({"kind":"reply","outcome":"edge","detail":"Suspended->Active"})" "\n"},
      {R"({"kind":"push","path":"p"})" "\n", ""},  // no endpoint named
      {R"({"kind":"push","path":"p","total":1,"xfer_id":"x","endpoint":"ghost"})" "\n", ""},
      {R"({"kind":"fetch","path":"nothing","xfer_id":"x","endpoint":"edge"})" "\n",
       R"x({"kind":"err","xfer_id":"x","message":"open \"nothing\": No such file or directory (os error 2)"})x" "\n"},
      // No such session: refused in a record the attach client reads.
      {R"({"kind":"request","session_id":12345,"from_seq":0})" "\n",
       R"({"kind":"refused","reason":"no live session here"})" "\n"},
  };
  for (const auto& [first, answer] : cases) {
    const auto id = host_->peer_opens(kPeer);
    host_->peer_writes(id, first, true);
    EXPECT_TRUE(answered(id, answer)) << first << host_->answer(id).first;
  }
}

// Every route reads on from the first line's read: the rest of the stream,
// written after the first line was taken, reaches the service through the
// same subscription, and no stream is subscribed to twice.
TEST_F(DispatcherTest, EveryRouteReadsItsStreamOnceThroughTheFirstLinesSubscription) {
  make_perch("edge");
  std::filesystem::remove(store::identity_dir() / "trust" / "access.json");
  run();
  const std::string row_a =
      R"({"kind":"row","row":{"notif_id":"n:1","subnet":"home","kind":"k","from_id":"x","body":"b",)"
      R"("created_ms":1,"dismissed":true,"seen":[],"last_surfaced_ms":0}})" "\n";
  const std::string row_b =
      R"({"kind":"row","row":{"notif_id":"n:2","subnet":"home","kind":"k","from_id":"x","body":"b",)"
      R"("created_ms":2,"dismissed":true,"seen":[],"last_surfaced_ms":0}})" "\n";
  struct Case {
    std::string first;
    std::string rest;    // written once the first line was taken
    std::optional<std::string> answer;  // nullopt: any answer (or none, for a feed)
  };
  const std::vector<Case> cases{
      {R"({"kind":"push","path":"got.txt","total":5,"xfer_id":"x1","endpoint":"edge"})" "\n",
       R"({"kind":"chunk","xfer_id":"x1","offset":0,"data_b64":"aGVs"})" "\n"
       R"({"kind":"chunk","xfer_id":"x1","offset":3,"data_b64":"bG8="})" "\n"
       R"({"kind":"done","xfer_id":"x1","total":5})" "\n",
       R"({"kind":"done","xfer_id":"x1","total":5})" "\n"},
      {R"({"kind":"request","serve_probe":"home"})", "\n", R"({"kind":"reply","serving":true})" "\n"},
      {R"({"kind":"request","endpoint":"edge","event":"wake","op_id":"o"})" "\n", "",
       R"({"kind":"reply","outcome":"edge","detail":"Suspended->Active"})" "\n"},
      {R"({"kind":"request","owner":"edge","shell_ref":"none","action":"relink","args":[],"op_id":"o"})" "\n", "",
       std::nullopt},
      {R"({"kind":"status_query","upd_id":"u"})" "\n", "", std::nullopt},
      {row_a, row_b, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const auto id = host_->peer_opens(kPeer);
    host_->peer_writes(id, c.first);
    ASSERT_TRUE(eventually([&] { return host_->subscriptions(id) == 1; }));
    host_->peer_writes(id, c.rest, true);
    if (c.answer) {
      EXPECT_TRUE(answered(id, *c.answer)) << host_->answer(id).first;
    } else if (c.first.starts_with(R"({"kind":"row")")) {
      EXPECT_TRUE(eventually([&] {
        auto notifs = store::NotifStore::open();
        return notifs && notifs->get("n:2").value_or(std::nullopt).has_value();
      }, 20s));
    }
    // Every served stream ends with this side's half finished, a feed
    // that answers nothing included: a half left open holds the peer's
    // stream credit on the connection for good.
    EXPECT_TRUE(eventually([&] { return host_->answer(id).second; }, 20s));
    EXPECT_FALSE(lines_->has("DISPATCH:" + std::to_string(id) + ":Unknown"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(host_->subscriptions(id), 1);
  }
  std::ifstream got(store::transfers_dir() / "got.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), "hello");
  auto notifs = store::NotifStore::open();
  ASSERT_TRUE(notifs);
  EXPECT_TRUE(notifs->get("n:1").value_or(std::nullopt).has_value());
}

TEST_F(DispatcherTest, AFirstLineOverTheCapIsUnknownWithoutWaitingForItsEnd) {
  // The byte bound is under test: on a loaded machine 17 MiB can take longer
  // to arrive than the first line's time bound.
  serve_->first_line_bound = 10min;
  run();
  const auto id = host_->peer_opens(kPeer);
  const std::string mib(1u << 20, 'x');
  for (int i = 0; i < 17; ++i) host_->peer_writes(id, mib);
  EXPECT_TRUE(eventually([&] { return lines_->has("DISPATCH:" + std::to_string(id) + ":Unknown"); }, 60s));
}

TEST_F(DispatcherTest, NodesThatAreNoMembersGetTheirStreamsFinishedEmpty) {
  make_perch("members");
  // A peer in a subnet this node has detached counts no more than a stranger.
  store::RosterStore roster = store::RosterStore::load();
  const std::string detached_peer(64, 'd');
  roster.upsert_member("side", detached_peer, "d", "m", std::nullopt, "0", 1);
  ASSERT_TRUE(roster.save());
  store::SubnetStore subnets = store::SubnetStore::load();
  subnets.subnets.push_back({"side", std::string(40, '1'), 1, std::nullopt, std::nullopt, "1", false});
  ASSERT_TRUE(subnets.save());
  ASSERT_TRUE(store::AttachmentStore::from_names(std::vector<std::string>{"side"}).save());
  run();
  for (const std::string& peer : {kStranger, detached_peer, std::string(64, 'e')}) {
    const auto id = host_->peer_opens(peer);
    host_->peer_writes(id, message_line("members", "x" + peer.substr(0, 1)), true);
    EXPECT_TRUE(answered(id, "")) << peer;
    EXPECT_EQ(host_->subscriptions(id), 0);
  }
  // This node itself is always served.
  const auto own = host_->peer_opens(kOwn);
  host_->peer_writes(own, message_line("members", "own"), true);
  EXPECT_TRUE(answered(own, "{\"outcome\":\"spooled\"}\n"));
  auto rows = store::Spool::pending_rows(store::perch_dir("members"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
  std::filesystem::remove(store::attachment_path());
}

TEST_F(DispatcherTest, APeerPastItsShareOfThreadsWaitsAndARefusedThreadIsRetried) {
  make_perch("share");
  DispatcherSetup setup;
  setup.max_streams_per_peer = 1;
  auto refusals = std::make_shared<std::atomic<int>>(1);
  setup.start_thread = [refusals](std::function<void()> body) {
    if (refusals->fetch_sub(1) > 0) return false;
    std::thread(std::move(body)).detach();
    return true;
  };
  run(setup);
  const auto slow = host_->peer_opens(kPeer);
  host_->peer_writes(slow, message_line("share", "s"));  // answered, but never finished
  EXPECT_TRUE(answered(slow, "{\"outcome\":\"spooled\"}\n"));
  EXPECT_TRUE(lines_->has("DISPATCH_THREAD_FAIL: stream " + std::to_string(slow) +
                          ": no serving thread could be started; trying again at the next poll"));
  const auto next = host_->peer_opens(kPeer);
  host_->peer_writes(next, message_line("share", "n"), true);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(host_->subscriptions(next), 0);  // waits for the peer's first stream
  const auto other = host_->peer_opens(kOwn);
  host_->peer_writes(other, message_line("share", "o"), true);
  EXPECT_TRUE(answered(other, "{\"outcome\":\"spooled\"}\n"));  // another node is not held up
  host_->peer_writes(slow, "", true);
  EXPECT_TRUE(answered(next, "{\"outcome\":\"spooled\"}\n"));
}

// A peer that opens streams and never finishes their first line holds each
// serving slot only for the first-line bound; the slot then serves the
// peer's next stream.
TEST_F(DispatcherTest, AFirstLineThatNeverEndsGivesItsSlotBack) {
  make_perch("held");
  serve_->first_line_bound = 300ms;
  DispatcherSetup setup;
  setup.max_streams_per_peer = 2;
  run(setup);
  std::vector<std::uint64_t> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(host_->peer_opens(kPeer));
    host_->peer_writes(silent.back(), "{");  // one byte, no end of line, never finished
  }
  const auto message = host_->peer_opens(kPeer);
  host_->peer_writes(message, message_line("held", "late"), true);
  EXPECT_TRUE(answered(message, "{\"outcome\":\"spooled\"}\n"));
  for (const auto id : silent) {
    const std::string line = "DISPATCH:" + std::to_string(id) + ":Failed(\"no first line within 300ms\")";
    EXPECT_TRUE(eventually([&] { return lines_->has(line); }, 20s));
    // This side finished the stream, empty (the line may be logged first).
    EXPECT_TRUE(eventually([&] { return host_->answer(id) == std::pair<std::string, bool>{"", true}; }, 20s));
  }
}

// A stream that waited for a slot past the sender's reply bound is dropped:
// its sender was told the exchange failed, so delivering it now would be a
// message arriving late and out of order. It is dropped as soon as the
// bound passes, while the slot it waited for is still taken.
TEST_F(DispatcherTest, AStreamThatWaitedPastTheSendersBoundIsDroppedNotDelivered) {
  make_perch("late");
  serve_->stale_after = 200ms;
  DispatcherSetup setup;
  setup.max_streams_per_peer = 1;
  run(setup);
  const auto slow = host_->peer_opens(kPeer);
  host_->peer_writes(slow, message_line("late", "s"));  // answered, then held open
  EXPECT_TRUE(answered(slow, "{\"outcome\":\"spooled\"}\n"));
  const auto waiting = host_->peer_opens(kPeer);
  host_->peer_writes(waiting, message_line("late", "w"), true);
  EXPECT_TRUE(eventually([&] { return host_->answer(waiting) == std::pair<std::string, bool>{"", true}; }, 20s));
  EXPECT_TRUE(eventually([&] {
    return lines_->has("DISPATCH:" + std::to_string(waiting) +
                       ":Failed(\"dropped: waited 0s for a serving slot, past the sender's reply bound\")");
  }));
  host_->peer_writes(slow, "", true);
  auto rows = store::Spool::pending_rows(store::perch_dir("late"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);  // the first message only
}

// A kept serving thread serves stream after stream on one broker
// connection; a stream that may still send data nobody reads (a first line
// naming no service) leaves it, and the next stream gets a new one.
TEST_F(DispatcherTest, KeptServingThreadsServeStreamsInARowOnOneConnection) {
  make_perch("kept");
  DispatcherSetup setup;
  auto idle = std::make_shared<std::atomic<int>>(0);
  setup.serving_thread_idle = [idle] { ++*idle; };
  run(setup);
  const std::string probe = R"({"kind":"request","serve_probe":"home"})" "\n";
  const std::string served = R"({"kind":"reply","serving":true})" "\n";
  // Each stream is done with its thread once the thread waits again; the
  // next stream then goes to it.
  int streams = 0;
  const auto back_to_waiting = [&] { return eventually([&] { return idle->load() == streams; }, 20s); };
  const auto serve = [&](const std::string& first, const std::string& answer) {
    const auto id = host_->peer_opens(kPeer);
    host_->peer_writes(id, first, true);
    ++streams;
    EXPECT_TRUE(answered(id, answer)) << first;
    EXPECT_TRUE(back_to_waiting());
    return host_->subscriber_of(id);
  };
  const auto a = serve(probe, served);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(serve(probe, served), a);
  EXPECT_EQ(serve(message_line("kept", "k1"), "{\"outcome\":\"spooled\"}\n"), a);
  const auto unknown = host_->peer_opens(kPeer);
  host_->peer_writes(unknown, "not json\n");
  ++streams;
  ASSERT_TRUE(eventually([&] { return lines_->has("DISPATCH:" + std::to_string(unknown) + ":Unknown"); }));
  EXPECT_EQ(host_->subscriber_of(unknown), a);
  EXPECT_TRUE(back_to_waiting());
  const auto b = serve(probe, served);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
}

// More streams at once than kept threads: each beyond them is served on a
// thread and connection of its own.
TEST_F(DispatcherTest, StreamsBeyondTheKeptThreadsAreServedOnThreadsOfTheirOwn) {
  make_perch("busy");
  DispatcherSetup setup;
  setup.kept_threads = 1;
  run(setup);
  std::vector<std::uint64_t> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(host_->peer_opens(kPeer));
    host_->peer_writes(held.back(), message_line("busy", "h" + std::to_string(i)));  // never finished
  }
  for (const auto id : held) EXPECT_TRUE(answered(id, "{\"outcome\":\"spooled\"}\n"));
  std::set<daemon::ConnWriter*> connections;
  for (const auto id : held) connections.insert(host_->subscriber_of(id).get());
  EXPECT_EQ(connections.size(), 3u);
  for (const auto id : held) host_->peer_writes(id, "", true);
}

TEST_F(DispatcherTest, AdmissionIsReadOnceAndFollowsChangesToTheTrustFiles) {
  StreamAdmission admission(kOwn);
  const std::string unknown(64, 'd');
  for (int round = 0; round < 2; ++round) {  // the second answers from what was read
    EXPECT_TRUE(admission.admits(kOwn));
    EXPECT_TRUE(admission.admits(kPeer));
    EXPECT_FALSE(admission.admits(kStranger));
    EXPECT_FALSE(admission.admits(unknown));
  }
  // A tombstone written later is seen at the next stream.
  auto roster = store::RosterStore::load();
  roster.add_tombstone("home", kPeer, "2");
  ASSERT_TRUE(roster.save());
  EXPECT_FALSE(admission.admits(kPeer));
  EXPECT_TRUE(admission.admits(kOwn));
}

TEST_F(DispatcherTest, TheServeProbeAnswerFollowsTheTrustFilesAsRead) {
  StreamAdmission admission(kOwn);
  struct Case {
    std::string subnet;
    std::string peer;
    bool serving;
  };
  const std::vector<Case> cases{{"home", kPeer, true},
                                {"home", kStranger, false},  // a tombstone
                                {"home", std::string(64, 'd'), false},
                                {"elsewhere", kPeer, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(admission.serves_subnet_to(c.subnet, c.peer), c.serving) << c.subnet << " " << c.peer;
    EXPECT_EQ(remote::serves_subnet_to(c.subnet, c.peer), c.serving) << c.subnet << " " << c.peer;
  }
  // Detaching the subnet is seen at the next answer.
  ASSERT_TRUE(store::AttachmentStore::from_names(std::vector<std::string>{"home"}).save());
  EXPECT_FALSE(admission.serves_subnet_to("home", kPeer));
  std::filesystem::remove(store::attachment_path());
  EXPECT_TRUE(admission.serves_subnet_to("home", kPeer));
}

TEST(OutcomeDebugText, UnknownAndEscapedTexts) {
  EXPECT_EQ(outcome_debug_text(StreamUnknown{}), "Unknown");
  EXPECT_EQ(outcome_debug_text(StreamFailed{"broken \"pipe\"\n"}), R"(Failed("broken \"pipe\"\n"))");
  EXPECT_EQ(outcome_debug_text(StreamServed{"wan feed: 1 record(s)"}), R"x(Served("wan feed: 1 record(s)"))x");
}

}  // namespace
}  // namespace kyt::brain
