/*
 * Runs a tunnel hub on a socket in a test folder, over a fake network host, and checks it from the
 * client side. The fixture's helpers go through the client functions, while checks of exact
 * replies, ignored kinds and closed connections write raw frames on one connection, whose requests
 * the hub handles in order. Queued chunks and sent bytes are set up and inspected directly in the
 * fake, under its mutex, since the hub's threads use it too. Sends have no answer, so tests poll
 * the other end or let a later exchange show that they were handled.
 */
#include "kyt-broker/tunnel_hub.h"
#include "kyt-ipc/tunnel_hub_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kyt-broker/hub_test_support.h"
#include "kyt-codec/base64.h"
#include "kyt-nethost/net_host_fake.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_kinds.h"
#include "kyt-proto/ipc_socket_names.h"
#include "test-support/kyt_env.h"

namespace kyt::daemon {
namespace {

using namespace hub_test;
using proto::TunnelEnd;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class TunnelHubTest : public kyt::testing::KytTest {
 protected:
  void SetUp() override {
    // The hub asks this source for the network host, so clearing net_on_ makes a running hub
    // net-less without a restart; the pairs it stored stay.
    hub_ = std::make_shared<TunnelHub>([this]() -> std::shared_ptr<NetHost> {
      if (net_on_) return net_;
      return nullptr;
    });
    server_ = std::thread([this] { (void)serve_tunnel_hub(addr(), hub_); });
    wait_for_socket(addr());
  }
  // The serving call does not return while the socket works, so a join would hang; destroying the
  // thread object while it is joinable would end the process.
  void TearDown() override { server_.detach(); }

  SocketAddr addr() const { return {kyt.runtime_dir(), proto::socket_names_for(kyt.kyt_home()).tunnel}; }
  proto::TunnelStreams ensure(std::string_view shell, std::string_view token) {
    // Two layers: the outer result says whether the exchange with the hub worked, the inner one
    // whether the hub opened a pair.
    auto got = tunnel_hub_ensure(addr(), "ana", shell, token);
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : proto::TunnelStreams{};
  }
  std::optional<std::uint64_t> resolve(std::string_view shell, TunnelEnd end, std::string_view token) {
    auto got = tunnel_hub_resolve(addr(), "ana", shell, end, token);
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : std::nullopt;
  }
  StreamDrain recv(std::uint64_t id) {
    auto got = tunnel_hub_recv(addr(), id);
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : StreamDrain{};
  }
  void send(std::uint64_t id, std::string_view data, bool finish) {
    ASSERT_TRUE(tunnel_hub_send(addr(), id, bytes_of(data), finish));
  }
  // Receives on `id` until `want` bytes came or a long bound passed (sends
  // are not answered, so their effect is polled for).
  StreamDrain recv_until(std::uint64_t id, std::size_t want, bool finished = false) {
    // Bytes add up over the replies, but finished is taken from the latest one. The sleeps alone
    // allow 2000 x 5 ms = 10 s; after that the caller gets what came, and its own expectation
    // reports the shortfall.
    StreamDrain all;
    for (int i = 0; i < 2000; ++i) {
      StreamDrain got = recv(id);
      all.bytes += got.bytes;
      all.finished = got.finished;
      if (all.bytes.size() >= want && (!finished || all.finished)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return all;
  }

  std::shared_ptr<FakeNetHost> net_ = std::make_shared<FakeNetHost>();
  // Atomic because the test thread flips it while the hub's threads read it through the source.
  std::atomic<bool> net_on_{true};
  std::shared_ptr<TunnelHub> hub_;
  std::thread server_;
};

TEST_F(TunnelHubTest, PairsAreResolvedOnlyWithTheirToken) {
  const proto::TunnelStreams first = ensure("build", "tok");
  EXPECT_NE(first.first, first.second);
  struct Case {
    const char* shell;
    TunnelEnd end;
    const char* token;
    std::optional<std::uint64_t> want;
  };
  // The wrong tokens include one of equal length, a prefix and the empty string, so neither a
  // prefix match nor a blank token may pass.
  for (const Case& c : {Case{"build", TunnelEnd::Owner, "tok", first.first},
                        Case{"build", TunnelEnd::Shell, "tok", first.second},
                        Case{"build", TunnelEnd::Owner, "tox", std::nullopt},
                        Case{"build", TunnelEnd::Shell, "to", std::nullopt},
                        Case{"build", TunnelEnd::Shell, "", std::nullopt},
                        Case{"test", TunnelEnd::Owner, "tok", std::nullopt},
                        // a wrong token left the pair in place
                        Case{"build", TunnelEnd::Owner, "tok", first.first}}) {
    SCOPED_TRACE(std::string(c.shell) + " " + c.token);
    EXPECT_EQ(resolve(c.shell, c.end, c.token), c.want);
  }

  // A second ensure opens a new pair, and its token is the one that counts.
  const proto::TunnelStreams second = ensure("build", "tok2");
  EXPECT_NE(second.first, first.first);
  EXPECT_NE(second.second, first.second);
  EXPECT_EQ(resolve("build", TunnelEnd::Shell, "tok2"), second.second);
  EXPECT_EQ(resolve("build", TunnelEnd::Shell, "tok"), std::nullopt);

  // Clearing forgets the pair; clearing again changes nothing and writes
  // nothing. (One connection keeps the unanswered clears in order.)
  auto conn = client(addr());
  hub_test::send(conn, "tunnel_clear", R"({"owner":"ana","shell_id":"build"})");
  hub_test::send(conn, "tunnel_clear", R"({"owner":"ana","shell_id":"build"})");
  EXPECT_TRUE(quiet(conn));
  hub_test::send(conn, "tunnel_resolve", R"({"owner":"ana","shell_id":"build","end":"Owner","token":"tok2"})");
  EXPECT_EQ(read_text(conn), "tunnel_result {}");
  EXPECT_TRUE(tunnel_hub_clear(addr(), "ana", "test"));
}

TEST_F(TunnelHubTest, BytesFlowBothWaysAndTheFinishIsSeen) {
  const proto::TunnelStreams pair = ensure("build", "tok");
  {
    std::lock_guard lock(net_->mutex);
    EXPECT_EQ(net_->streams[pair.first].window, TunnelHub::kStreamWindow);
    EXPECT_EQ(net_->streams[pair.second].window, TunnelHub::kStreamWindow);
  }
  send(pair.first, "to the shell", false);
  EXPECT_EQ(recv_until(pair.second, 12).bytes, "to the shell");
  const StreamDrain again = recv(pair.second);
  EXPECT_EQ(again.bytes, "");
  EXPECT_FALSE(again.finished);

  send(pair.second, "to the owner", true);
  const StreamDrain back = recv_until(pair.first, 12, true);
  EXPECT_EQ(back.bytes, "to the owner");
  EXPECT_TRUE(back.finished);
  // A finish closes one direction only: the shell side finished sending, yet the owner side has
  // not, so the shell's end still reads as open.
  EXPECT_FALSE(recv(pair.second).finished);
}

TEST_F(TunnelHubTest, ABacklogBeyondOneReplyIsHandedOutWhole) {
  const proto::TunnelStreams pair = ensure("build", "tok");
  std::string sent;
  {
    std::lock_guard lock(net_->mutex);
    FakeNetHost::Stream& shell = net_->streams[pair.second];
    for (int i = 0; i < 224; ++i) {  // 14 MiB in 64 KiB chunks
      std::string chunk(65536, static_cast<char>('a' + i % 26));
      // The fill letter repeats after 26 chunks, but the first byte runs from 0 to 223, so a lost,
      // doubled or reordered chunk changes the text.
      chunk[0] = static_cast<char>(i);
      sent += chunk;
      shell.chunks.push_back(std::move(chunk));
    }
    shell.finished = true;
  }
  std::string got;
  int replies = 0;
  for (bool finished = false; !finished && replies < 10; ++replies) {
    const StreamDrain part = recv(pair.second);
    EXPECT_LE(part.bytes.size(), TunnelHub::kMaxRecvBytes);
    got += part.bytes;
    finished = part.finished;
    if (!finished) {
      // Everything was queued beforehand, so an unfinished reply without bytes would mean that the
      // hub had stalled.
      EXPECT_FALSE(part.bytes.empty());
    }
  }
  // kMaxRecvBytes is 12517376 bytes, exactly 191 of the 64 KiB chunks; the first reply is full and
  // the second carries the other 33 with the finish.
  EXPECT_EQ(replies, 2);
  // Compared with == so that a failure prints two sizes and not 14 MiB of text.
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
}

TEST_F(TunnelHubTest, StreamsOutsideAStoredPairAreUnknown) {
  const proto::TunnelStreams pair = ensure("build", "tok");
  std::uint64_t foreign = 0;
  {
    std::lock_guard lock(net_->mutex);
    const std::uint64_t conn = net_->dial_loopback().conn_id;
    // Opened on the network host directly, so no stored pair names it; the bytes queued next would
    // show up in a reply if the hub read it.
    foreign = *net_->open_stream(conn);
    net_->streams[foreign].chunks.push_back("the brain's bytes");
  }
  EXPECT_EQ(recv(foreign).bytes, "");
  EXPECT_FALSE(recv(foreign).finished);
  EXPECT_EQ(recv(987654).bytes, "");
  send(foreign, "not yours", true);
  // A send to the pair afterwards, once seen, shows the earlier one was handled.
  send(pair.first, "x", false);
  EXPECT_EQ(recv_until(pair.second, 1).bytes, "x");
  {
    std::lock_guard lock(net_->mutex);
    // Refusing a receive must also leave the stream undrained, or its real reader would lose these
    // bytes.
    EXPECT_EQ(net_->streams[foreign].chunks, std::vector<std::string>{"the brain's bytes"});
    EXPECT_TRUE(net_->streams[foreign].sent.empty());
    EXPECT_FALSE(net_->streams[foreign].send_finished);
  }

  // A cleared pair's streams are unknown too.
  {
    std::lock_guard lock(net_->mutex);
    net_->streams[pair.second].chunks.push_back("late");
  }
  auto conn = client(addr());
  // On one connection the clear is handled before the receive; over two, the receive could
  // overtake it.
  hub_test::send(conn, "tunnel_clear", R"({"owner":"ana","shell_id":"build"})");
  hub_test::send(conn, "tunnel_recv", "{\"stream_id\":" + std::to_string(pair.second) + "}");
  EXPECT_EQ(read_text(conn), R"(tunnel_recv_result {"data_b64":"","finished":false})");
}

TEST_F(TunnelHubTest, WithoutANetworkHost) {
  const proto::TunnelStreams pair = ensure("build", "tok");
  net_on_ = false;
  auto conn = client(addr());
  hub_test::send(conn, "tunnel_ensure", R"({"owner":"ana","shell_id":"test","token":"t"})");
  EXPECT_EQ(read_text(conn), R"(tunnel_ensured {"error":"net disabled"})");
  // The table still answers; bytes are neither sent nor received.
  hub_test::send(conn, "tunnel_resolve", R"({"owner":"ana","shell_id":"build","end":"Owner","token":"tok"})");
  EXPECT_EQ(read_text(conn), "tunnel_result {\"stream_id\":" + std::to_string(pair.first) + "}");
  {
    std::lock_guard lock(net_->mutex);
    // Checked again at the end: a net-less receive must not use up what the stream holds.
    net_->streams[pair.second].chunks.push_back("held");
  }
  hub_test::send(conn, "tunnel_recv", "{\"stream_id\":" + std::to_string(pair.second) + "}");
  EXPECT_EQ(read_text(conn), R"(tunnel_recv_result {"data_b64":"","finished":false})");
  hub_test::send(conn, "tunnel_send",
                 "{\"stream_id\":" + std::to_string(pair.first) + ",\"data_b64\":\"aGk=\",\"finish\":true}");
  hub_test::send(conn, "tunnel_clear", R"({"owner":"ana","shell_id":"build"})");
  EXPECT_TRUE(quiet(conn));
  std::lock_guard lock(net_->mutex);
  EXPECT_TRUE(net_->streams[pair.first].sent.empty());
  EXPECT_EQ(net_->streams[pair.second].chunks.size(), 1u);
}

TEST_F(TunnelHubTest, AFailedPairOpenIsAnsweredWithItsText) {
  net_->loopback_error = NetHostError{NetHostError::Kind::Other, "loopback peer row not registered"};
  auto got = tunnel_hub_ensure(addr(), "ana", "build", "tok");
  ASSERT_TRUE(got);
  // The exchange itself worked; the failure is the hub's answer, so it sits in the inner result.
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message, "loopback peer row not registered");
  EXPECT_EQ(resolve("build", TunnelEnd::Owner, "tok"), std::nullopt);
}

TEST_F(TunnelHubTest, MalformedRequestsCloseTheConnection) {
  const proto::TunnelStreams pair = ensure("build", "tok");
  const std::string id = std::to_string(pair.first);
  struct Bad {
    const char* kind;
    std::string payload;
  };
  // In order: base64 without its padding, no finish, no stream_id, an end in the wrong case, no
  // token, no shell_id. The sends name a real stream, so only the malformed payload can stop them.
  for (const Bad& bad : {Bad{"tunnel_send", "{\"stream_id\":" + id + ",\"data_b64\":\"aGk\",\"finish\":false}"},
                         Bad{"tunnel_send", "{\"stream_id\":" + id + ",\"data_b64\":\"aGk=\"}"},
                         Bad{"tunnel_recv", "{}"},
                         Bad{"tunnel_resolve", R"({"owner":"ana","shell_id":"build","end":"owner","token":"tok"})"},
                         Bad{"tunnel_ensure", R"({"owner":"ana","shell_id":"build"})"},
                         Bad{"tunnel_clear", R"({"owner":"ana"})"}}) {
    SCOPED_TRACE(bad.payload);
    auto conn = client(addr());
    hub_test::send(conn, bad.kind, bad.payload);
    EXPECT_EQ(read_text(conn), "<closed>");
  }
  // Nothing was sent and the pair is still there; a new connection is served.
  EXPECT_EQ(resolve("build", TunnelEnd::Owner, "tok"), pair.first);
  std::lock_guard lock(net_->mutex);
  EXPECT_TRUE(net_->streams[pair.first].sent.empty());
}

TEST_F(TunnelHubTest, OtherKindsAreIgnored) {
  auto conn = client(addr());
  // A reply kind sent as a request: the hub neither answers nor closes, as the receive on the same
  // connection shows.
  hub_test::send(conn, "tunnel_ensured", "{}");
  EXPECT_TRUE(quiet(conn));
  hub_test::send(conn, "tunnel_recv", R"({"stream_id":5})");
  EXPECT_EQ(read_text(conn), R"(tunnel_recv_result {"data_b64":"","finished":false})");
}

TEST_F(TunnelHubTest, ClientSideFailures) {
  // A send whose frame would pass the frame bound fails before reaching the hub.
  const proto::TunnelStreams pair = ensure("build", "tok");
  // Base64 turns 13 MiB into about 17.3 MiB, above the 16 MiB frame bound.
  const std::string huge(13 * 1024 * 1024, 'x');
  EXPECT_FALSE(tunnel_hub_send(addr(), pair.first, bytes_of(huge), false));

  // An ensure answered by {} is an empty reply.
  const SocketAddr odd{kyt.runtime_dir(), "odd-tunnel.sock"};
  auto listener = odd.listen();
  ASSERT_TRUE(listener);
  // Plays a hub for one connection: it reads the hello and the request, then answers with neither
  // streams nor an error. It borrows `listener`, so it is joined before this scope ends.
  std::thread answer([&] {
    auto conn = listener->accept();
    if (!conn) return;
    (void)proto::read_hello(*conn, proto::Role::Brain, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    (void)proto::read_ipc_frame(*conn);
    (void)proto::write_ipc_frame(*conn, proto::Envelope::make("tunnel_ensured", json::Value::object()));
  });
  auto got = tunnel_hub_ensure(odd, "ana", "build", "tok");
  // Joined before the assertions: a failed ASSERT returns at once, and a thread still joinable
  // then would end the process.
  answer.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message, "tunnel ensure: empty reply");
  std::lock_guard lock(net_->mutex);
  EXPECT_TRUE(net_->streams[pair.first].sent.empty());
}

}  // namespace
}  // namespace kyt::daemon
