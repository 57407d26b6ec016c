// The attach and transfer checks against a real broker hosting sessions.
#include "kyt-brain/stream_route_checks.h"

#include <gtest/gtest.h>

#include "kyt-brain/stream_dispatcher.h"
#include "kyt-broker/broker_test_support.h"
#include "kyt-json/json_reader.h"

namespace kyt::brain {
namespace {

using daemon::testing::BrokerFixture;

// A parse failure is recorded without ending the test; the default value lets the caller carry on.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

class RouteChecksTest : public BrokerFixture {
 protected:
  // Hosts a session running cat, which waits for input and so stays up while the checks look for
  // it. An empty endpoint makes a session without a label. A failed spawn is recorded and gives 0.
  std::uint64_t spawn(daemon::testing::TestBrokerClient& c, const std::string& endpoint) {
    proto::SpawnReq req;
    req.program = "cat";
    req.rows = 24;
    req.cols = 80;
    req.endpoint = endpoint;
    auto spawned = c.call<proto::Spawned>("spawn", json::to_value(req), "spawned");
    EXPECT_TRUE(spawned);
    return spawned ? spawned->session_id : 0;
  }
};

TEST_F(RouteChecksTest, AttachNamesAHostedSessionByEndpointOrByALabelledId) {
  auto ctl = client();
  const std::uint64_t labelled = spawn(ctl, "shell-a");
  const std::uint64_t bare = spawn(ctl, "");
  // The checks take a BrokerClient, so they get a connection of their own beside the one that
  // spawned the sessions.
  auto brain = daemon::BrokerClient::connect(broker_->socket_name);
  ASSERT_TRUE(brain) << brain.error().message;

  const std::optional<proto::SessionInfo> row = labelled_session(*brain, labelled);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->endpoint, "shell-a");
  const std::string run = row->run;
  // The run text ends with the session id, so session 7 would have a run ending in "-7".
  EXPECT_TRUE(run.ends_with("-" + std::to_string(labelled))) << run;
  EXPECT_EQ(labelled_session(*brain, bare), std::nullopt);
  EXPECT_EQ(labelled_session(*brain, 999), std::nullopt);

  struct Case {
    std::string record;
    std::optional<AttachTarget> target;
  };
  const std::string id = std::to_string(labelled);
  // The record with session_id 0 shows the named endpoint winning: its target carries the labelled
  // session's id. An empty endpoint_id counts as not named, so the id decides and endpoint_named
  // stays false. The quoted id and -1 are refused by kind or sign, before the broker is asked.
  const std::vector<Case> cases{
      {R"({"kind":"request","session_id":)" + id + "}", AttachTarget{"shell-a", labelled, false, run}},
      {R"({"kind":"request","session_id":0,"endpoint_id":"shell-a"})", AttachTarget{"shell-a", labelled, true, run}},
      // A named endpoint without a session is refused even when the id is live.
      {R"({"kind":"request","session_id":)" + id + R"(,"endpoint_id":"other"})", std::nullopt},
      {R"({"kind":"request","session_id":)" + id + R"(,"endpoint_id":""})", AttachTarget{"shell-a", labelled, false, run}},
      {R"({"kind":"request","session_id":")" + id + "\"}", std::nullopt},
      {R"({"kind":"request","session_id":-1})", std::nullopt},
      {R"({"kind":"request","session_id":)" + std::to_string(bare) + "}", std::nullopt},
  };
  // Equality covers every field of the target, run included.
  for (const Case& c : cases) EXPECT_EQ(identify_attach_session(*brain, parsed(c.record)), c.target) << c.record;
}

// No session is spawned here: a perch is enough for a transfer, unlike an attach.
TEST_F(RouteChecksTest, TransferNamesAValidEndpointHostedHere) {
  make_perch("bob");
  EXPECT_EQ(transfer_endpoint(parsed(R"({"kind":"push","endpoint":"bob"})")), "bob");
  // A missing, empty, numeric or null endpoint all count as naming nothing, which has a different
  // refusal text from a name that is unknown here.
  for (const char* record : {R"({"kind":"push"})", R"({"kind":"push","endpoint":""})",
                             R"({"kind":"fetch","endpoint":7})", R"({"kind":"fetch","endpoint":null})"})
    EXPECT_EQ(transfer_endpoint(parsed(record)), std::unexpected(kTransferRefused)) << record;
  // A name without a perch here would open the folder to any member.
  for (const char* record : {R"({"kind":"push","endpoint":"ghost"})", R"({"kind":"push","endpoint":"../bob"})",
                             R"({"kind":"fetch","endpoint":"bob/x"})"})
    EXPECT_EQ(transfer_endpoint(parsed(record)), std::unexpected(kTransferUnknownEndpoint)) << record;
}

}  // namespace
}  // namespace kyt::brain
