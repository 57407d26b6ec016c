// The network host as a running daemon serves it: a daemon started in a
// private network namespace (only its own loopback, so nothing it announces
// leaves the machine), driven over its real broker socket.
#include <gtest/gtest.h>

#include <thread>

#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-blackbox/private_netns_daemon_test_support.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-net/bind_gate.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_socket_names.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

namespace kyt {
namespace {

using daemon::BrokerClient;
using daemon::BrokerEvent;

using testing::as_text;

// Each test gets a daemon of its own, because gtest builds a fresh fixture per test and SetUp
// starts the daemon before the body runs. The literal ids in the tests (connection 1, streams 1
// and 2) hold only on a daemon that has served nothing yet.
class NetHostDaemon : public testing::PrivateNetnsDaemonTest {
 protected:
  void SetUp() override { start_daemon(); }
  // The message of the next "error" answer.
  static std::string error_of(BrokerClient& c) {
    // Takes exactly one event off the connection, so call it once per request and in request
    // order. A timeout or an event of another kind comes back as text in angle brackets, which
    // makes the caller's comparison fail and print what arrived instead.
    auto e = c.read_event(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (!e) return "<" + e.error().message + ">";
    if (auto* err = std::get_if<proto::ErrorEvent>(&*e)) return err->message;
    return "<not an error>";
  }
};

TEST_F(NetHostDaemon, ServesLoopbackStreamsAndRefusesUnknownIds) {
  BrokerClient c = client();
  auto status = c.net_status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->enabled);
  ASSERT_TRUE(status->node_id_hex);
  // 64 hex digits spell a 32-byte id.
  EXPECT_EQ(status->node_id_hex->size(), 64U);
  EXPECT_FALSE(status->addr.is_null());
  EXPECT_EQ(status->conn_count, 0U);
  EXPECT_EQ(log().find("NET_BIND_FAIL"), std::string::npos) << log();

  // Dialing loopback twice must give the same connection, not a second one. Its remote id is the
  // node's own, as both ends are this daemon.
  auto first = c.net_dial_loopback();
  auto again = c.net_dial_loopback();
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->conn_id, 1U);
  EXPECT_EQ(again->conn_id, 1U);
  EXPECT_EQ(first->remote_id_hex, *status->node_id_hex);
  EXPECT_TRUE(first->remote_addr.is_null());

  // One open makes two streams, one per end: the far end is 1 and the opener's is 2. The test
  // therefore sends on 2 and later reads from 1.
  auto opened = c.net_stream_open(1);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->stream_id, 2U);
  const std::string hello = "hello over the loopback";
  auto sent = c.net_stream_send(2, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()),
                                daemon::OpTag{7, proto::Minter::Legacy}, true);
  ASSERT_TRUE(sent) << sent.error().message;
  // The answer is an optional inside a result, so both layers are checked before the field is
  // read.
  ASSERT_TRUE(*sent);
  EXPECT_TRUE((*sent)->applied_now);

  // The far end (stream 1, peer-opened) gets the bytes, then the end.
  std::vector<proto::NetStreamInfo> rows;
  // Polls for up to 200 rounds of 25 ms, about 5 s. The last listing stays in rows, so the checks
  // below judge what was seen even when time runs out.
  for (int i = 0; i < 200; ++i) {
    auto listed = c.net_streams();
    ASSERT_TRUE(listed);
    rows = *listed;
    if (rows.size() == 2 && rows[0].finished) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].stream_id, 1U);
  EXPECT_FALSE(rows[0].initiated_locally);
  EXPECT_TRUE(rows[0].finished);
  EXPECT_EQ(rows[1].stream_id, 2U);
  EXPECT_TRUE(rows[1].initiated_locally);

  // The brain's dispatcher reads every peer-opened stream first and names
  // no service for this one; a stream has one subscriber at a time.
  for (int i = 0; i < 600 && log().find("DISPATCH:1:Unknown") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // Must hold before the subscription below, which would otherwise compete with the dispatcher for
  // the stream's single subscriber place. The wait lasts about 15 s at most.
  EXPECT_NE(log().find("DISPATCH:1:Unknown"), std::string::npos) << log();

  ASSERT_TRUE(c.net_stream_subscribe(1, 0));
  auto data = c.read_event(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(data) << data.error().message;
  auto* chunk = std::get_if<daemon::StreamDataFrame>(&*data);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->seq, 0U);
  EXPECT_EQ(as_text(chunk->data), hello);
  auto eof = c.read_event(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(eof);
  ASSERT_NE(std::get_if<proto::NetStreamEof>(&*eof), nullptr);
  // Sequence numbers count chunks, not bytes: the 23-byte text came as chunk 0, so the next would
  // be 1.
  EXPECT_EQ(std::get<proto::NetStreamEof>(*eof).next_seq, 1U);

  // Past the end: only the end mark.
  BrokerClient late = client();
  ASSERT_TRUE(late.net_stream_subscribe(1, 5));
  auto only = late.read_event(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(only);
  EXPECT_NE(std::get_if<proto::NetStreamEof>(&*only), nullptr);

  BrokerClient errs = client();
  ASSERT_TRUE(errs.send("net-stream-open", json::parse(R"({"conn_id":99})").value()));
  EXPECT_EQ(error_of(errs), "no such conn 99");
  // Same unknown connection as before; only the added op_id makes the answer name the failed
  // request.
  ASSERT_TRUE(errs.send("net-stream-open", json::parse(R"({"conn_id":99,"op_id":5})").value()));
  EXPECT_EQ(error_of(errs), "net-stream-open failed: no such conn 99");
  ASSERT_TRUE(errs.send("net-stream-subscribe", json::parse(R"({"stream_id":77,"from_seq":0})").value()));
  EXPECT_EQ(error_of(errs), "no such stream 77");
}

class NetHostDaemonBothFamiliesOff : public NetHostDaemon {
 protected:
  // Replaces the parent's SetUp instead of calling it, so only one daemon is started, with both
  // address families off.
  void SetUp() override { start_daemon({"KYT_DISABLE_IPV4=1", "KYT_DISABLE_IPV6=1"}); }
};

TEST_F(NetHostDaemonBothFamiliesOff, RunsNetlessAndRetries) {
  BrokerClient c = client();
  auto status = c.net_status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(status->enabled);
  std::string text;
  // Waits up to 10 s, well over the 2 s retry delay. Both checks below read this one snapshot, so
  // the bind failure must be logged by the time the retry line appears.
  for (int i = 0; i < 400 && text.find("NET_BIND_RETRY:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    text = log();
  }
  EXPECT_NE(text.find(std::string("NET_BIND_FAIL: endpoint bind failed: ") + std::string(net::BOTH_DISABLED_TEXT) +
                      " — broker runs net-less\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("NET_BIND_RETRY: net still unavailable, retrying in 2s\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace kyt
