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

}  // namespace
}  // namespace kyt::net
