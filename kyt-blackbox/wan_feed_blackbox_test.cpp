// A message from another node, end to end on one node: a daemon started in a
// private network namespace, a message sent to itself over its loopback
// connection through the real broker socket, served by the real brain and
// read back with `kyt ready`.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "kyt-blackbox/private_netns_daemon_test_support.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_socket_names.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

namespace kyt {
namespace {

using daemon::BrokerClient;
using namespace std::chrono_literals;

class WanFeedDaemon : public testing::PrivateNetnsDaemonTest {
 protected:
  void SetUp() override {
    // The perch of bob, without a listener.
    ASSERT_TRUE(kyt.run({"ready", "bob", "--once"}).exited_with(0));
    start_daemon();
  }

  // Opens a stream to this node itself, writes `bytes` and finishes; returns
  // what the serving side answered before it finished its half ("<none>"
  // when the wait ran out).
  std::string exchange(const std::string& bytes) {
    BrokerClient c = client();
    auto conn = c.net_dial_loopback();
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
    if (!conn) return "<no dial>";
    auto opened = c.net_stream_open(conn->conn_id);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    if (!opened) return "<no stream>";
    const std::uint64_t id = opened->stream_id;
    EXPECT_TRUE(c.net_stream_send(id, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                  std::nullopt, true));
    EXPECT_TRUE(c.net_stream_subscribe(id, 0));
    std::string answer;
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto event = c.read_event(until);
      if (!event) return "<none>";
      if (auto* data = std::get_if<daemon::StreamDataFrame>(&*event); data && data->stream_id == id)
        answer.append(data->data.begin(), data->data.end());
      if (auto* eof = std::get_if<proto::NetStreamEof>(&*event); eof && eof->stream_id == id) return answer;
    }
  }
  // True once the log holds a line "DISPATCH:<digits>:<outcome>".
  bool dispatch_logged(const std::string& outcome) {
    for (int i = 0; i < 300; ++i) {
      std::istringstream lines(log());
      for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("DISPATCH:") || !line.ends_with(":" + outcome)) continue;
        const std::string id = line.substr(9, line.size() - 9 - outcome.size() - 1);
        if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(WanFeedDaemon, AMessageIsSpooledOnceAndReadByTheAgent) {
  const std::string message = R"({"target":"bob","from":"carol","body":"hi","op_id":"n:cli:1"})" "\n";
  EXPECT_EQ(exchange(message), "{\"outcome\":\"spooled\"}\n");
  EXPECT_EQ(exchange(message), "{\"outcome\":\"duplicate\"}\n");
  EXPECT_EQ(exchange(R"({"target":"ghost","from":"carol","body":"hi","op_id":"n:cli:2"})" "\n"),
            "{\"outcome\":\"no_perch\"}\n");

  auto ready = kyt.run({"ready", "bob", "--once"});
  ASSERT_TRUE(ready.exited_with(0)) << ready.describe();
  EXPECT_EQ(ready.out, "<EVENT type=\"msg\" from=\"carol\">hi</EVENT>\n");

  // A first line that names no service is logged and left unanswered.
  BrokerClient c = client();
  auto conn = c.net_dial_loopback();
  ASSERT_TRUE(conn);
  auto opened = c.net_stream_open(conn->conn_id);
  ASSERT_TRUE(opened);
  const std::string junk = "not json\n";
  ASSERT_TRUE(c.net_stream_send(opened->stream_id,
                                std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()),
                                std::nullopt, false));
  EXPECT_TRUE(dispatch_logged("Unknown")) << log();
}

// Streams of this node that send a registry feed's first line and then one
// byte every few seconds, more of them than its serving slots: each gives
// its slot back once it stops bringing records, so a message the same node
// sends after them is still answered within its sender's bound.
TEST_F(WanFeedDaemon, SlowFeedsGiveTheirSlotsBackToTheNodesMessage) {
  BrokerClient slow_client = client();
  auto conn = slow_client.net_dial_loopback();
  ASSERT_TRUE(conn);
  const std::string first = R"({"subnet":"nowhere","node":"n","label":"l"})" "\n";
  std::vector<std::uint64_t> slow;
  for (int i = 0; i < 128; ++i) {
    auto opened = slow_client.net_stream_open(conn->conn_id);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(slow_client.net_stream_send(
        opened->stream_id, std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size())));
    slow.push_back(opened->stream_id);
  }
  std::atomic<bool> stop = false;
  std::thread drip([&] {
    const std::uint8_t byte[1] = {'x'};
    while (!stop) {
      for (const std::uint64_t id : slow) (void)slow_client.net_stream_send(id, byte);
      for (int i = 0; i < 30 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const std::string answer = exchange(R"({"target":"bob","from":"carol","body":"hi","op_id":"n:cli:9"})" "\n");
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  drip.join();
  EXPECT_EQ(answer, "{\"outcome\":\"spooled\"}\n") << log();
  EXPECT_LT(took, 25s);
  EXPECT_NE(log().find(":Failed(\"feed stalled: no record within 5000ms\")"), std::string::npos) << log().substr(log().size() > 3000 ? log().size() - 3000 : 0);
}

}  // namespace
}  // namespace kyt
