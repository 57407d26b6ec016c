// Serving a shell link through a real broker whose network host pipes each
// stream to its twin: which record is served, and how the stream ends when
// no request comes. What the actions answer is the two-homes black-box
// test's.
#include "kyt-brain/shell_link_service.h"

#include <gtest/gtest.h>

#include "kyt-brain/node_ids_test_support.h"
#include "kyt-brain/pipe_net_host_test_support.h"
#include "kyt-broker/broker_test_support.h"
#include "kyt-json/ndjson.h"
#include "kyt-store/shell_info_store.h"
#include "kyt-wire/link_records.h"
#include "test-support/temp_dir.h"

namespace kyt::brain {
namespace {

using daemon::testing::BrokerFixture;

std::string line(wire::ShellLinkRecord r) { return json::ndjson_encode(r); }
// The shell is fixed as "box-0" and the arguments are empty, so cases vary just the owner, the
// action and the op id.
std::string request(std::string owner, std::string action, std::string op_id) {
  return line(wire::ShellLinkRequest{std::move(owner), "box-0", std::move(action), {}, std::move(op_id)});
}

class ShellLinkServe : public BrokerFixture {
 protected:
  void SetUp() override {
    BrokerFixture::SetUp();
    // The base set-up has to come first, since this uses the broker. Without the host attached,
    // the streams dialled in ask() would have no twin to serve.
    ASSERT_TRUE(broker_->attach_net_host(host_));
  }
  // Writes `records` from the asking side and serves the twin.
  std::expected<ShellLinkServeOutcome, std::string> ask(const std::string& records) {
    auto asker = daemon::BrokerClient::connect(broker_->socket_name);
    // EXPECT is used because gtest's ASSERT macros need a function returning void, and this one
    // returns the outcome.
    EXPECT_TRUE(asker);
    auto conn = asker->net_dial_loopback();
    auto opened = asker->net_stream_open(conn->conn_id);
    EXPECT_TRUE(opened);
    // The last argument finishes the asking side, so records holding no request reach the end of
    // the stream instead of leaving the serve waiting for more.
    EXPECT_TRUE(asker->net_stream_send(opened->stream_id,
                                       std::span(reinterpret_cast<const std::uint8_t*>(records.data()), records.size()),
                                       std::nullopt, true));
    // The serving side works on the twin's id, not on the id the asker opened.
    const std::uint64_t twin = host_->wait_twin();
    auto server = daemon::BrokerClient::connect(broker_->socket_name);
    auto stream = remote::subscribe_handed(*server, twin, 0);
    EXPECT_TRUE(stream);
    auto outcome = serve_shell_link(*stream, kPeer, tmp_.path());
    // Taken from the twin once the serve has returned; this is what the serve sent back, and is
    // empty when it finished the stream without a reply.
    answer_ = host_->finished_text(twin);
    return outcome;
  }

  std::shared_ptr<testing::PipeNetHost> host_ = std::make_shared<testing::PipeNetHost>();
  kyt::testing::TempDir tmp_;
  std::string answer_;
};

TEST_F(ShellLinkServe, TheFirstRequestIsServedWhateverComesAroundIt) {
  struct Case {
    const char* name;
    std::string records;
    std::string outcome;
    std::string answer;
  };
  // The temporary root holds no shells, so a valid relink gets this far and ends here. That is
  // enough to show which request was served.
  const std::string no_shell = line(wire::ShellLinkReply{"no_shell", ""});
  // In the second case, serving "CMD" as well would add an unknown-action reply, so the single
  // no_shell line proves it was dropped. The last case also feeds a line that is not a record,
  // which must be passed over without an error.
  const std::vector<Case> cases = {
      {"a reply ahead of the request is skipped",
       line(wire::ShellLinkReply{"ok", "forged"}) + request("bob", "relink", "o1"), "Failed(\"no shell\")", no_shell},
      {"records after the first request are dropped", request("bob", "relink", "o1") + request("bob", "CMD", "o2"),
       "Failed(\"no shell\")", no_shell},
      {"an action is compared exactly", request("bob", "CMD", "o3"),
       "BadRequest(\"unknown shell-link action CMD (op o3)\")",
       line(wire::ShellLinkReply{"fail", "unknown shell-link action CMD (op o3)"})},
      {"an owner that is no endpoint id finds no shell", request("../x", "relink", "o4"), "Failed(\"no shell\")",
       no_shell},
      {"no request at all", line(wire::ShellLinkReply{"ok", "x"}) + "not a record\n",
       "BadRequest(\"stream ended before a request\")", ""},
  };
  // The cases share one broker and host, but each ask() opens connections and a stream of its own.
  for (const auto& c : cases) {
    auto outcome = ask(c.records);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    EXPECT_EQ(shell_link_outcome_debug(*outcome), c.outcome) << c.name;
    EXPECT_EQ(answer_, c.answer) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "x"));
}

}  // namespace
}  // namespace kyt::brain
