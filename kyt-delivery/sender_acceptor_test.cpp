/*
 * Checks over real loopback sockets that ready_fd() keeps reporting connections which a small
 * take() left behind. Three senders connect before the acceptor exists, the test drains their
 * signals itself, and then takes the connections in steps of one, one and the rest. Any readiness
 * seen after the draining must therefore come from take().
 */
#include "kyt-delivery/sender_acceptor.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "test-support/eventually.h"

namespace kyt::daemon {
namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// A listener that takes fewer connections than wait is told again that
// the rest wait: they are taken at once, not when the next one comes.
TEST(SenderAcceptor, ConnectionsLeftAfterATakeAreSignalledAgain) {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<platform::UniqueFd> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(senders.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  SenderAcceptor acceptor(listener.get(), [](const sockaddr_in&, const sockaddr_in&) { return ::geteuid(); }, 8);
  ASSERT_GE(acceptor.ready_fd(), 0);
  // Each connection accepted is signalled once: all three wait.
  std::uint64_t signalled = 0;
  // Reading an eventfd returns its sum and resets it to zero, so the three signals may arrive as 3
  // at once or as 1 and then 2; adding them up covers both. Each signal follows its push, so at 3
  // the whole queue is filled.
  ASSERT_TRUE(kyt::testing::eventually([&] {
    std::uint64_t n = 0;
    if (::read(acceptor.ready_fd(), &n, sizeof n) == static_cast<ssize_t>(sizeof n)) signalled += n;
    return signalled == 3;
  }));
  EXPECT_EQ(acceptor.take(1).size(), 1u);
  EXPECT_TRUE(readable(acceptor.ready_fd())) << "two connections wait unsignalled";
  EXPECT_EQ(acceptor.take(1).size(), 1u);
  EXPECT_TRUE(readable(acceptor.ready_fd())) << "one connection waits unsignalled";
  // Asking for 8 empties the queue, so take() has no reason to signal again and the descriptor
  // stays unreadable.
  const auto last = acceptor.take(8);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(last[0].identified);
  EXPECT_FALSE(readable(acceptor.ready_fd()));
}

}  // namespace
}  // namespace kyt::daemon
