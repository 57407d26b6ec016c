// Ending a stream right after many small writes: the end must follow the
// last byte, however many pieces are still queued when it is asked for,
// and the writer may let go of the stream (and so stop reading it) at once.
#include <gtest/gtest.h>

#include <future>

#include "kyt-net/quic_endpoint.h"

namespace kyt::net {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Endpoint> bind_loopback() {
  auto ep = Endpoint::bind(proto::generate_signing_key().secret_bytes(), {"kyt-core/net/0"},
                           {*proto::SocketAddr::parse("127.0.0.1:0")}, quic_transport_config());
  EXPECT_TRUE(ep) << (ep ? "" : ep.error());
  return ep ? *ep : nullptr;
}

TEST(StreamFinish, EndFollowsEveryQueuedWrite) {
  for (const bool let_go : {false, true}) {
    SCOPED_TRACE(let_go ? "writer lets go after finishing" : "writer keeps the stream");
    auto a = bind_loopback(), b = bind_loopback();
    ASSERT_TRUE(a && b);
    const auto deadline = Clock::now() + 20s;
    auto received = std::async(std::launch::async, [&]() -> std::size_t {
      auto conn = b->accept(deadline);
      if (!conn) return 0;
      auto s = conn->accept_stream(deadline);
      if (!s) return 0;
      std::size_t total = 0;
      std::uint8_t buf[4096];
      for (;;) {
        auto n = (*s)->read(buf, deadline);
        if (!n || *n == 0) break;
        total += *n;
      }
      return total;
    });
    auto conn = a->connect(b->bound_addrs()[0], b->id(), "kyt-core/net/0", deadline);
    ASSERT_TRUE(conn);
    auto s = (*conn)->open_stream(deadline);
    ASSERT_TRUE(s);
    const std::vector<std::uint8_t> piece(45, 7);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE((*s)->write(piece, deadline));
    ASSERT_TRUE((*s)->finish());
    if (let_go) s->reset();  // the peer has not ended its side
    EXPECT_EQ(received.get(), 100U * 45U);
    (*conn)->close(0, "");
  }
}

// The end travels with the last bytes: once they can be read, the end is
// already in, so a read right after them finds it without waiting. Bytes
// over the send buffer are all queued first, the end after the last of them.
TEST(StreamFinish, WriteLastEndsAfterItsBytes) {
  struct Case {
    const char* name;
    std::size_t size;
    bool owned;
  };
  const Case cases[] = {{"one packet", 60, false},
                        {"one packet, handed over", 60, true},
                        {"over the send buffer", (1u << 20) + 1000, false}};
  auto a = bind_loopback(), b = bind_loopback();
  ASSERT_TRUE(a && b);
  const auto deadline = Clock::now() + 20s;
  auto conn = a->connect(b->bound_addrs()[0], b->id(), "kyt-core/net/0", deadline);
  ASSERT_TRUE(conn);
  auto peer = b->accept(deadline);
  ASSERT_TRUE(peer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = (*conn)->open_stream(deadline);
    ASSERT_TRUE(s);
    std::vector<std::uint8_t> bytes(c.size);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<std::uint8_t> want = bytes;
    auto read = std::async(std::launch::async, [&]() -> std::pair<std::vector<std::uint8_t>, bool> {
      auto r = peer->accept_stream(deadline);
      if (!r) return {};
      std::vector<std::uint8_t> got;
      std::vector<std::uint8_t> buf(want.size() + 1);
      while (got.size() < want.size()) {
        auto n = (*r)->read(buf, deadline);
        if (!n || *n == 0) return {got, false};
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      // No time to wait: the end came with the last bytes.
      auto end = (*r)->read(buf, Clock::now());
      return {got, end && *end == 0};
    });
    auto wrote = c.owned ? (*s)->write_last(std::move(bytes), deadline)
                         : (*s)->write_last(std::span<const std::uint8_t>(bytes), deadline);
    ASSERT_TRUE(wrote) << wrote.error().text;
    const auto [got, ended] = read.get();
    EXPECT_EQ(got, want);
    EXPECT_TRUE(ended);
    // The half is ended: nothing more may be written on it.
    EXPECT_FALSE((*s)->write(std::span<const std::uint8_t>(want.data(), 1), deadline));
    EXPECT_FALSE((*s)->finish());
  }
  (*conn)->close(0, "");
}

}  // namespace
}  // namespace kyt::net
