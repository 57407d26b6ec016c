// Both halves of a rest request through a real broker whose network host
// pipes each stream to its twin: the asking client on the opened stream,
// the answering service on the twin, over a perch in the test's data home.
#include "kyt-brain/rest_edge_service.h"

#include <gtest/gtest.h>

#include <future>

#include "kyt-brain/node_ids_test_support.h"
#include "kyt-brain/pipe_net_host_test_support.h"
#include "kyt-brain/startup_resume_gate.h"
#include "kyt-broker/broker_test_support.h"
#include "kyt-identity/access_store.h"
#include "kyt-proto/lifecycle_edge.h"
#include "kyt-remote/stream_clients.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_record.h"

namespace kyt::brain {
namespace {

namespace fs = std::filesystem;
using daemon::testing::BrokerFixture;
using remote::RestRequestResult;
using namespace std::chrono_literals;

// Runs the asking client and the answering service against one broker. ask goes through the real
// client, serve_raw writes chosen lines by hand, and both leave the service's own result in
// served_, so a test can compare the two sides.
class RestEdgeTest : public BrokerFixture {
 protected:
  void SetUp() override {
    BrokerFixture::SetUp();
    ASSERT_TRUE(broker_->attach_net_host(host_));
    // Clears what an earlier test may have left in the data home. A stored rest state or access
    // list would change the outcomes expected here, so this has to precede make_perch.
    fs::remove_all(store::perch_dir("bob"));
    fs::remove(store::identity_dir() / "trust" / "access.json");
    perch_ = make_perch("bob");
    // A perch whose listener is online: its rest state starts active.
    auto info = store::read_info_json(perch_);
    ASSERT_TRUE(info);
    info->status = "online";
    ASSERT_TRUE(store::write_info_json(perch_, *info));
  }

  // Asks for `event` of `endpoint` with the real client, served on the twin.
  RestRequestResult ask(const std::string& endpoint, const std::string& event) {
    auto asker = daemon::BrokerClient::connect_with_reader(broker_->socket_name, 30s);
    EXPECT_TRUE(asker);
    auto conn = asker->net_dial_loopback();
    EXPECT_TRUE(conn);
    // The service needs a thread of its own: the client call below opens the stream and then waits
    // for the reply, while wait_twin waits for that stream. Run one after the other, neither order
    // would finish.
    auto server = std::async(std::launch::async, [&] { return serve_twin(); });
    auto asked = remote::send_rest_request(*asker, conn->conn_id, endpoint, event, "n1:cli:4", ++op_,
                                           proto::Minter::Cli);
    // Joins the service before its result is looked at, so served_ is written on the test's thread
    // only.
    served_ = server.get();
    EXPECT_TRUE(served_) << served_.error();
    EXPECT_TRUE(asked) << asked.error().message;
    // A failed ask has already been recorded as a test failure; the default result just lets the
    // comparison in the caller go on.
    return asked ? *asked : RestRequestResult{};
  }
  // Writes `lines` on a fresh stream (finishing it) and serves its twin.
  std::pair<std::string, bool> serve_raw(const std::string& lines) {
    auto asker = daemon::BrokerClient::connect(broker_->socket_name);
    auto conn = asker->net_dial_loopback();
    auto opened = asker->net_stream_open(conn->conn_id);
    EXPECT_TRUE(opened);
    // Everything is written and finished before serving starts, so no second thread is needed
    // here, unlike in ask.
    EXPECT_TRUE(asker->net_stream_send(opened->stream_id,
                                       std::span(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()),
                                       std::nullopt, true));
    const std::uint64_t twin = host_->wait_twin();
    served_ = serve_on(twin);
    return {host_->finished_text(twin), host_->sent_on(twin).second};
  }
  std::expected<RestServeResult, std::string> serve_twin() { return serve_on(host_->wait_twin()); }
  // Uses a separate broker connection for the service and passes kPeer as the asking node, the id
  // the access list is checked against.
  std::expected<RestServeResult, std::string> serve_on(std::uint64_t twin) {
    auto server = daemon::BrokerClient::connect(broker_->socket_name);
    EXPECT_TRUE(server);
    auto stream = remote::subscribe_handed(*server, twin, 0);
    EXPECT_TRUE(stream);
    return serve_rest_request(*stream, kPeer);
  }
  // An empty string means that no rest state is stored, which the tests use as proof that no
  // transition took place.
  std::string rest_state() {
    auto info = store::read_info_json(perch_);
    return info && info->rest_state ? *info->rest_state : "";
  }

  std::shared_ptr<testing::PipeNetHost> host_ = std::make_shared<testing::PipeNetHost>();
  fs::path perch_;
  std::uint64_t op_ = 0;
  std::expected<RestServeResult, std::string> served_;
};

using K = RestRequestResult::Kind;
}  // namespace
}  // namespace kyt::brain

namespace kyt::remote {
// GoogleTest finds PrintTo by argument-dependent lookup, so it must sit in the namespace of the
// type it prints. That is why the test's own namespaces are closed and reopened around it.
void PrintTo(const RestRequestResult& r, std::ostream* os) {
  *os << static_cast<int>(r.kind) << " " << '"' << r.detail << '"';
}
}  // namespace kyt::remote

namespace kyt::brain {
void PrintTo(const RestServeResult& r, std::ostream* os) { *os << rest_serve_debug(r); }
namespace {

using S = RestServeResult::Kind;

TEST_F(RestEdgeTest, SuspendAndWakeMoveTheRestStateAndAnswerWithTheEdge) {
  // Removed first, so that finding the file afterwards proves this suspend wrote it; sync-pull-now
  // is treated the same way before the wake.
  fs::remove(store::identity_dir() / "advertise-now");
  EXPECT_EQ(ask("bob", "suspend"), (RestRequestResult{K::Edge, "Active->Suspended"}));
  EXPECT_EQ(served_, (RestServeResult{S::Edge, "Active->Suspended"}));
  EXPECT_EQ(rest_state(), "suspended");
  EXPECT_TRUE(fs::exists(perch_ / ".more-done"));
  EXPECT_TRUE(fs::exists(store::identity_dir() / "advertise-now"));

  // Repeating the event leaves the state as it is, and both sides report that as NoEdge, not as a
  // failure.
  EXPECT_EQ(ask("bob", "suspend"), (RestRequestResult{K::NoEdge, ""}));
  EXPECT_EQ(served_, (RestServeResult{S::NoEdge, ""}));

  fs::remove(store::identity_dir() / "sync-pull-now");
  EXPECT_EQ(ask("bob", "wake"), (RestRequestResult{K::Edge, "Suspended->Active"}));
  EXPECT_EQ(rest_state(), "active");
  EXPECT_TRUE(fs::exists(store::identity_dir() / "sync-pull-now"));
}

// A suspend that comes while this brain's start is still bringing back
// what the last broker hosted is decided once that is over: from the
// program brought back (active), not from the one the stop ended.
TEST_F(RestEdgeTest, ASuspendBeforeTheStartsResumeIsDecidedFromWhatItBringsBack) {
  // Settles the gate however the test is left. The gate is shared by the whole process, and one
  // left unsettled would hold up the requests of later tests. On the normal path this is a second
  // settle.
  struct Settled {
    ~Settled() { startup_resume_gate().settle(); }
  } settled;
  // An ASSERT in here leaves only the lambda, not the test.
  const auto set_status = [&](const char* status) {
    auto info = store::read_info_json(perch_);
    ASSERT_TRUE(info);
    info->status = status;
    ASSERT_TRUE(store::write_info_json(perch_, *info));
  };
  // Stands for the program that the stop ended; a decision taken now would start from this status
  // instead of the one set below.
  set_status("offline");
  startup_resume_gate().begin();
  auto asked = std::async(std::launch::async, [&] { return ask("bob", "suspend"); });
  // Two seconds without an answer show that the service is waiting. This relies on
  // kStartupResumeWait being longer than that.
  EXPECT_EQ(asked.wait_for(2s), std::future_status::timeout) << "answered before the resume was over";
  // Must be written before the gate settles, or the service could go on and still read the offline
  // status.
  set_status("online");
  startup_resume_gate().settle();
  EXPECT_EQ(asked.get(), (RestRequestResult{K::Edge, "Active->Suspended"}));
  EXPECT_EQ(rest_state(), "suspended");
}

TEST_F(RestEdgeTest, UnknownWordsAndEndpointsFailWithTheirTexts) {
  // Matching is exact: a capital letter, an unknown word and an empty one are all refused, the
  // last with nothing after "unknown rest event ".
  for (const char* word : {"Wake", "stop", ""}) {
    EXPECT_EQ(ask("bob", word), (RestRequestResult{K::Failed, std::string("unknown rest event ") + word})) << word;
    EXPECT_EQ(served_, (RestServeResult{S::BadRequest, fmt::format("unknown event {} (op n1:cli:4)", word)}));
  }
  EXPECT_EQ(rest_state(), "");
  // "../bob" would lead out of the perch directory if it were used as a path. It must fail with
  // the same text as a name with no perch, before any path is built from it.
  for (const char* endpoint : {"ghost", "../bob", ""}) {
    const RestRequestResult r = ask(endpoint, "wake");
    EXPECT_EQ(r.kind, K::Failed) << endpoint;
    EXPECT_NE(r.detail.find(proto::kNotHostedHere), std::string::npos) << r.detail;
    ASSERT_TRUE(served_);
    EXPECT_EQ(served_->kind, S::Failed);
  }
}

TEST_F(RestEdgeTest, APeerMissingFromTheAccessListGetsNoReplyAndNothingChanges) {
  fs::create_directories(store::identity_dir() / "trust");
  ASSERT_TRUE(store::AccessStore::update_at(store::identity_dir() / "trust" / "access.json", [](store::AccessStore& s) {
    // Granting bob to one other node is enough to shut out kPeer, since the list then names
    // somebody and kPeer is not on it.
    s.grant_node("bob", std::string(64, 'c'));
    return true;
  }));
  // The client reports NoReply because the stream ended without a line, and the empty rest state
  // below shows that the transition was not reached.
  EXPECT_EQ(ask("bob", "suspend"), (RestRequestResult{K::NoReply, ""}));
  EXPECT_EQ(served_, (RestServeResult{S::Refused, ""}));
  EXPECT_EQ(rest_state(), "");
}

TEST_F(RestEdgeTest, OnlyTheFirstRequestIsAnsweredAndAStreamWithoutOneEndsEmpty) {
  const std::string reply = R"({"kind":"reply","outcome":"edge","detail":"x"})" "\n";
  const std::string suspend = R"({"kind":"request","endpoint":"bob","event":"suspend","op_id":"a"})" "\n";
  const std::string wake = R"({"kind":"request","endpoint":"bob","event":"wake","op_id":"b"})" "\n";
  // The leading reply is skipped, the suspend is answered and the wake after it is never read. Had
  // the wake been served as well, there would be a second reply line and the state would be active
  // again.
  EXPECT_EQ(serve_raw(reply + suspend + wake),
            (std::pair<std::string, bool>{R"({"kind":"reply","outcome":"edge","detail":"Active->Suspended"})" "\n",
                                          true}));
  EXPECT_EQ(rest_state(), "suspended");
  // With no request at all the service still finishes its half, giving empty text with the flag
  // true.
  EXPECT_EQ(serve_raw(reply), (std::pair<std::string, bool>{"", true}));
  EXPECT_EQ(served_, (RestServeResult{S::BadRequest, "stream ended before a request"}));
}

TEST(RestServeDebug, VariantsWithEscapedTexts) {
  EXPECT_EQ(rest_serve_debug({S::Edge, "Active->Dormant"}), "Edge(\"Active->Dormant\")");
  EXPECT_EQ(rest_serve_debug({S::NoEdge, ""}), "NoEdge");
  // The quote inside the text is escaped, so the printed form is BadRequest("a\"b").
  EXPECT_EQ(rest_serve_debug({S::BadRequest, "a\"b"}), "BadRequest(\"a\\\"b\")");
}

}  // namespace
}  // namespace kyt::brain
