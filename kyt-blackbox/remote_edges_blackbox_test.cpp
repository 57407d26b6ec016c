// What one node may ask of another's endpoints, between two data homes with
// running daemons on loopback: a test peer on B's broker socket dials A and
// asks for rest edges, pushes and fetches files and attaches to a hosted
// session; A's real dispatcher and services answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-codec/base64.h"
#include "kyt-identity/access_store.h"
#include "kyt-json/ndjson.h"
#include "kyt-proto/attach_record.h"
#include "kyt-proto/ipc_peer_addr.h"
#include "kyt-remote/stream_clients.h"
#include "kyt-remote/stream_read.h"
#include "kyt-wire/bulk_records.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::RestRequestResult;
using testing::DaemonHome;

// A and B as a finished pairing leaves them, with a live perch bob on A.
class RemoteEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::loopback_only()) GTEST_SKIP() << "no private network namespace here";
    ASSERT_NO_FATAL_FAILURE(testing::start_paired_on_loopback(a, b));
    a_id = a.id();
    b_id = b.id();
    bob = std::make_unique<cli::test::BackgroundKyt>(a.env, std::vector<std::string>{"ready", "bob"},
                                                     a.env.root() / "bg");
    ASSERT_TRUE(bob->wait_err("READY:bob\n")) << bob->err();
    peer.emplace(b.client());
    auto dialed = peer->net_dial(a.dial_addr());
    ASSERT_TRUE(dialed) << dialed.error().message << logs();
    conn = dialed->conn_id;
  }
  std::string logs() const { return "A:\n" + a.log() + "B:\n" + b.log(); }
  fs::path bob_perch() const { return a.env.kyt_home() / "ulkery" / "bob"; }
  std::string bob_rest_state() const {
    auto info = json::parse(testing::read_file(bob_perch() / "info.json"));
    if (!info || !info->is_object()) return "";
    const json::Value* state = info->find("rest_state");
    return state && state->is_string() ? state->as_string() : "";
  }
  RestRequestResult ask(const std::string& endpoint, const std::string& event) {
    auto r = remote::send_rest_request(*peer, conn, endpoint, event, b_id + ":cli:1", ++op, proto::Minter::Cli);
    EXPECT_TRUE(r) << r.error().message << logs();
    return r ? *r : RestRequestResult{};
  }
  void deny_b() {
    fs::create_directories(a.identity() / "trust");
    ASSERT_TRUE(store::AccessStore::update_at(a.identity() / "trust" / "access.json", [](store::AccessStore& s) {
      s.grant_node("bob", std::string(64, 'c'));
      return true;
    }));
  }
  // Opens a stream to A, writes `lines` (finishing B's half) and reads
  // everything A answers until it finishes its own.
  std::string exchange(const std::string& lines) {
    auto opened = peer->net_stream_open(conn);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(remote::send_on_stream(*peer, opened->stream_id, lines, true));
    EXPECT_TRUE(peer->net_stream_subscribe(opened->stream_id, 0));
    std::string answer;
    auto end = remote::read_stream_answer(*peer, opened->stream_id, 30s, [&](std::string_view chunk) {
      answer.append(chunk);
      return false;
    });
    EXPECT_EQ(end, remote::StreamEnd::Eof) << logs();
    return answer;
  }

  DaemonHome a{"alpha"}, b{"beta"};
  std::string a_id, b_id;
  std::unique_ptr<cli::test::BackgroundKyt> bob;
  std::optional<daemon::BrokerClient> peer;
  std::uint64_t conn = 0;
  std::uint64_t op = 100;
};

using K = RestRequestResult::Kind;

TEST_F(RemoteEdges, RestRequestsMoveTheEndpointAndTheAccessListStopsThem) {
  fs::remove(a.identity() / "advertise-now");
  EXPECT_EQ(ask("bob", "suspend"), (RestRequestResult{K::Edge, "Active->Suspended"}));
  EXPECT_EQ(bob_rest_state(), "suspended");
  EXPECT_TRUE(fs::exists(bob_perch() / ".more-done"));
  EXPECT_EQ(ask("bob", "suspend"), (RestRequestResult{K::NoEdge, ""}));
  EXPECT_EQ(ask("bob", "Wake"), (RestRequestResult{K::Failed, "unknown rest event Wake"}));
  EXPECT_EQ(ask("bob", "wake"), (RestRequestResult{K::Edge, "Suspended->Active"}));
  EXPECT_EQ(bob_rest_state(), "active");

  // The broker's wake forwarding and the command line ask the same way.
  auto addr = proto::PeerAddr::from_value(a.dial_addr());
  ASSERT_TRUE(addr);
  auto forwarded = remote::send_remote_wake(*peer, *addr, "bob", ++op);
  ASSERT_TRUE(forwarded) << forwarded.error().message;
  EXPECT_EQ(*forwarded, (RestRequestResult{K::NoEdge, ""}));
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_file(b.registry_dir() / "home.json").find("\"bob\"") != std::string::npos;
  })) << logs();
  auto suspended = b.run({"endpoint", "suspend", "bob@" + a_id});
  EXPECT_TRUE(suspended.exited_with(0)) << suspended.describe() << logs();
  EXPECT_EQ(suspended.err, "SUSPENDED:bob@" + a_id + " (Active->Suspended) at " + a_id + "\n");
  EXPECT_EQ(bob_rest_state(), "suspended");

  deny_b();
  EXPECT_EQ(ask("bob", "wake"), (RestRequestResult{K::NoReply, ""}));
  EXPECT_EQ(bob_rest_state(), "suspended");
}

// `suspend` and `wake` of the plain id, one right after the other from B,
// each act on A's state as it is then, not on the row B last heard; A, the
// owner, lists bob SUSPENDED while it is.
TEST_F(RemoteEdges, SuspendThenWakeFromTheOtherMachineActOnTheOwnersState) {
  // A is asked to advertise at each look, so B need not wait for its next
  // registry round.
  ASSERT_TRUE(testing::eventually([&] {
    if (testing::read_file(b.registry_dir() / "home.json").find("\"bob\"") != std::string::npos) return true;
    std::ofstream(a.identity() / "advertise-now") << "";
    return false;
  })) << logs();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto suspended = b.run({"endpoint", "suspend", "bob"});
    EXPECT_TRUE(suspended.exited_with(0)) << suspended.describe() << logs();
    EXPECT_EQ(suspended.err, "SUSPENDED:bob@" + a_id + " (Active->Suspended) at " + a_id + "\n");
    EXPECT_EQ(bob_rest_state(), "suspended");
    const std::string listed = a.run({"endpoint", "list", "--show-all"}).out;
    EXPECT_NE(listed.find("SUSPENDED"), std::string::npos) << listed << testing::read_file(bob_perch() / "info.json");

    auto woke = b.run({"endpoint", "wake", "bob"});
    EXPECT_TRUE(woke.exited_with(0)) << woke.describe() << logs();
    EXPECT_TRUE(woke.err.starts_with("WOKE:bob@" + a_id + " (Suspended->Active) at " + a_id + "\n")) << woke.err;
    EXPECT_EQ(bob_rest_state(), "active");
  }
}

std::string xfer(const wire::XferRecord& r) { return json::ndjson_encode(r); }

TEST_F(RemoteEdges, FilesArePushedIntoAndFetchedFromTheTransfersFolder) {
  const std::string pushed = exchange(xfer(wire::XferPush{"reports/day1.txt", 5, "x 1", "bob"}) +
                                      xfer(wire::XferChunk{"x 1", 0, proto::base64_encode("hello")}) +
                                      xfer(wire::XferDone{"x 1", 5}));
  EXPECT_EQ(pushed, xfer(wire::XferDone{"x 1", 5}));
  EXPECT_EQ(testing::read_file(a.env.kyt_home() / "transfers" / "reports" / "day1.txt"), "hello");
  EXPECT_EQ(testing::read_file(a.env.kyt_home() / "scratch" / "net" / "xfer-progress" / "x_1.recv.json"),
            R"({"xfer_id":"x 1","path":"reports/day1.txt","bytes_done":5,"bytes_total":5,"state":"done"})");
  // The folders the daemon made for it are private, whatever its umask.
  for (const fs::path& dir : {fs::path("transfers"), fs::path("transfers/reports"), fs::path("scratch"),
                              fs::path("scratch/net"), fs::path("scratch/net/xfer-progress")}) {
    struct stat st {};
    ASSERT_EQ(::stat((a.env.kyt_home() / dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }

  const std::string fetched = exchange(xfer(wire::XferFetch{"reports\\day1.txt", "f", "bob"}));
  EXPECT_EQ(fetched, xfer(wire::XferChunk{"f", 0, proto::base64_encode("hello")}) + xfer(wire::XferDone{"f", 5}));

  EXPECT_EQ(exchange(xfer(wire::XferFetch{"..\\x", "f", "bob"})),
            xfer(wire::XferErr{"f", R"(refused path "..\\x": must be root-relative)"}));
  // An endpoint that is not hosted here opens nothing.
  EXPECT_EQ(exchange(xfer(wire::XferFetch{"reports/day1.txt", "f", "ghost"})), "");
  deny_b();
  EXPECT_EQ(exchange(xfer(wire::XferFetch{"reports/day1.txt", "f", "bob"})), "");
}

TEST_F(RemoteEdges, BControlsAHostedSessionOfBobAndDetachingLeavesBobDormant) {
  auto owner = a.client();
  proto::SpawnReq spawn;
  spawn.program = "cat";
  spawn.endpoint = "bob";
  spawn.rows = 24;
  spawn.cols = 80;
  auto spawned = owner.spawn(spawn);
  ASSERT_TRUE(spawned) << spawned.error().message;

  auto stream = remote::open_attach_stream(*peer, conn, 0, 0, ++op, proto::Minter::Rc, proto::AttachIntent::Control,
                                           std::string("bob"));
  ASSERT_TRUE(stream) << stream.error().message;
  const std::string typed = "typed early\n";
  ASSERT_TRUE(remote::send_attach_input(
      *peer, *stream, std::span(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()), ++op));
  ASSERT_TRUE(peer->net_stream_subscribe(*stream, 0));
  proto::AttachLineReader reader;
  std::string output;
  auto end = remote::read_stream_answer(*peer, *stream, 30s, [&](std::string_view chunk) {
    for (proto::AttachRecord& r : reader.feed(chunk)) {
      if (auto* out = std::get_if<proto::AttachOutput>(&r)) {
        auto bytes = proto::base64_decode(out->data_b64);
        output.append(bytes->begin(), bytes->end());
      }
    }
    return output.find("typed early\r\ntyped early\r\n") != std::string::npos;
  });
  ASSERT_EQ(end, remote::StreamEnd::Settled) << output << logs();

  ASSERT_TRUE(remote::send_on_stream(*peer, *stream, "", true));
  auto closed = remote::read_stream_answer(*peer, *stream, 30s, [](std::string_view) { return false; });
  EXPECT_EQ(closed, remote::StreamEnd::Eof);
  EXPECT_TRUE(testing::eventually([&] { return bob_rest_state() == "dormant"; })) << bob_rest_state();
}

}  // namespace
}  // namespace kyt
