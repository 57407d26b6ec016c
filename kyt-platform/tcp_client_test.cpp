/*
 * Runs connect_tcp and reset_on_close against real loopback sockets. LoopbackListener supplies a
 * port, and each test plays both client and server in one thread, which works because the kernel
 * completes a connection into the listen queue before accept4 is called.
 */
#include "kyt-platform/tcp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <thread>

#include "kyt-platform/unique_fd.h"

namespace kyt::platform {
namespace {

using namespace std::chrono_literals;

// A listening TCP socket on a free loopback port.
struct LoopbackListener {
  // Empty when any setup step failed, so tests check it before they use the port.
  UniqueFd fd;
  std::uint16_t port = 0;

  LoopbackListener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port stays 0, which lets the system choose a free one; getsockname then reads the choice
    // back into sa.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      fd.reset();
    port = ntohs(sa.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(TcpClient, ConnectsExchangesBytesAndNamesBothPorts) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.fd);
  auto conn = connect_tcp(listener.address(), 2s);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->remote_port, listener.port);
  UniqueFd served(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getpeername(served.get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  // The client's local port is the port the accepted socket sees as its peer.
  EXPECT_EQ(conn->local_port, ntohs(peer.sin_port));

  ASSERT_TRUE(conn->stream.write_all("ping"));
  char buf[4];
  // MSG_WAITALL waits for all four bytes even if they arrive in pieces.
  ASSERT_EQ(::recv(served.get(), buf, sizeof buf, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(::send(served.get(), "!", 1, MSG_NOSIGNAL), 1);
  // Bounds the read, so a lost byte does not leave the test hanging.
  conn->stream.set_read_deadline(std::chrono::steady_clock::now() + 2s);
  char c = 0;
  auto got = conn->stream.read_some(&c, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(c, '!');
}

TEST(TcpClient, RefusesTextThatIsNoIpv4AddressAndPort) {
  // Covers a missing, empty, zero, too large, trailing-text and negative port, then a host name
  // and IPv6 forms.
  for (std::string_view text : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:80x",
                                "localhost:80", "[::1]:80", "::1:80", "127.0.0.1:-1"}) {
    auto conn = connect_tcp(text, 100ms);
    ASSERT_FALSE(conn) << text;
    EXPECT_EQ(conn.error().code, PlatformErrc::InvalidInput) << text;
  }
}

TEST(TcpClient, AClosedPortFailsWithTheConnectionError) {
  std::uint16_t port = 0;
  {
    // Closed at the end of this block, which leaves a port that was just free and has no listener;
    // the number is copied out first.
    LoopbackListener gone;
    ASSERT_TRUE(gone.fd);
    port = gone.port;
  }
  auto conn = connect_tcp("127.0.0.1:" + std::to_string(port), 2s);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().os_error, ECONNREFUSED) << conn.error().message();
}

// After a reset close the peer reads a reset, not a clean end of the stream.
TEST(TcpClient, AResetCloseReachesThePeerAsAReset) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.fd);
  // Declared outside the block so that the server end outlives the client connection, which closes
  // with a reset when the block ends.
  UniqueFd served;
  {
    auto conn = connect_tcp(listener.address(), 2s);
    ASSERT_TRUE(conn) << conn.error().message();
    served.reset(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(served);
    ASSERT_TRUE(conn->stream.write_all("unread"));
    reset_on_close(conn->stream);
  }
  char buf[16];
  ssize_t got = 0;
  // "unread" may or may not still be delivered before the reset, so any bytes are drained first. A
  // final 0 would be a clean end, -1 the reset.
  do {
    got = ::recv(served.get(), buf, sizeof buf, 0);
  } while (got > 0);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(errno, ECONNRESET);
}

}  // namespace
}  // namespace kyt::platform
