/*
 * Runs `ntp_query` and the ceremony clock against real UDP sockets on loopback. A fake server on
 * its own thread answers with bytes that each test supplies, which lets the tests probe the edges
 * of what counts as a reply: length, era and sender port. The last test feeds such a server into
 * `CeremonyClock` while it controls the monotonic time itself.
 */
#include "kyt-pairing/ntp_query.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "kyt-pairing/ceremony_clock.h"
#include "kyt-platform/unique_fd.h"

namespace kyt::pairing {
namespace {

using namespace std::chrono_literals;

// The port is left at 0 for the kernel to choose, so servers can run side by side; `port_of` reads
// the choice back.
platform::UniqueFd udp_on_loopback() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// An SNTP server on 127.0.0.1 that answers every request with the bytes
// `reply` makes of it, from its own port or (`from_other_port`) another one.
class FakeSntpServer {
 public:
  FakeSntpServer(std::function<std::vector<std::uint8_t>()> reply, bool from_other_port = false)
      : sock_(udp_on_loopback()), other_(udp_on_loopback()), reply_(std::move(reply)), other_port_(from_other_port) {
    // Started in the body, once the sockets, the reply function and the atomics that `serve` uses
    // are all initialized.
    thread_ = std::thread([this] { serve(); });
  }
  // The join must come before the members are destroyed, because the thread still uses them.
  // `serve` notices `stop_` after at most one 20 ms poll when idle.
  ~FakeSntpServer() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_of(sock_.get())); }
  int requests() const { return requests_; }
  // Filled before the reply is sent, so it is set by the time a client has its answer.
  std::vector<std::uint8_t> last_request;

 private:
  void serve() {
    while (!stop_) {
      pollfd p{sock_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(sock_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      last_request.assign(buf, buf + n);
      ++requests_;
      const auto out = reply_();
      ::sendto(other_port_ ? other_.get() : sock_.get(), out.data(), out.size(), 0,
               reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  platform::UniqueFd sock_, other_;
  std::function<std::vector<std::uint8_t>()> reply_;
  bool other_port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Writes the seconds big-endian at bytes 40 to 43. 1'800'000'000 plus the offset is 4'008'988'800,
// which still fits 32 bits. Below 44 bytes the reply stays all zero, as there is no room for the
// field.
std::vector<std::uint8_t> reply_with(std::uint64_t unix_secs, std::size_t size = 48) {
  std::vector<std::uint8_t> r(size, 0);
  const std::uint32_t t = static_cast<std::uint32_t>(unix_secs + kNtpUnixOffset);
  if (size >= 44) {
    r[40] = t >> 24;
    r[41] = t >> 16;
    r[42] = t >> 8;
    r[43] = t;
  }
  return r;
}

// Takes raw NTP seconds, so a test can name a moment before 1970.
std::vector<std::uint8_t> reply_ntp_secs(std::uint32_t ntp_secs) {
  std::vector<std::uint8_t> r(48, 0);
  r[40] = ntp_secs >> 24;
  r[41] = ntp_secs >> 16;
  r[42] = ntp_secs >> 8;
  r[43] = ntp_secs;
  return r;
}

TEST(NtpQuery, ReadsTheTransmitSeconds) {
  // 44 bytes is the shortest reply that counts; the next test sends 43.
  FakeSntpServer server([] { return reply_with(1'800'000'000, 44); });
  EXPECT_EQ(ntp_query(server.address(), 5s), 1'800'000'000u);
  ASSERT_EQ(server.last_request.size(), 48u);
  EXPECT_EQ(server.last_request[0], 0x23);
  for (std::size_t i = 1; i < 48; ++i) EXPECT_EQ(server.last_request[i], 0) << i;
  EXPECT_EQ(ntp_query("localhost:" + server.address().substr(10), 5s), 1'800'000'000u);
}

TEST(NtpQuery, RefusesBadRepliesAndAddresses) {
  FakeSntpServer short_reply([] { return reply_with(1'800'000'000, 43); });
  EXPECT_FALSE(ntp_query(short_reply.address(), 5s));
  FakeSntpServer before_1970([] { return reply_ntp_secs(static_cast<std::uint32_t>(kNtpUnixOffset - 1)); });
  EXPECT_FALSE(ntp_query(before_1970.address(), 5s));
  // The first accepted second gives 0, a real answer that differs from an empty optional.
  FakeSntpServer at_1970([] { return reply_ntp_secs(static_cast<std::uint32_t>(kNtpUnixOffset)); });
  EXPECT_EQ(ntp_query(at_1970.address(), 5s), 0u);
  // A reply from another port of the same host is not the server's.
  FakeSntpServer spoofed([] { return reply_with(1'800'000'000); }, true);
  // The timeout is short because this query has to wait it out. The request count then shows that
  // the server was reached, so the refusal is down to the reply's port.
  EXPECT_FALSE(ntp_query(spoofed.address(), 300ms));
  EXPECT_GE(spoofed.requests(), 1);
  // In order: no port, empty text, empty port, port above 65535, IPv6 without brackets, and an
  // unclosed bracket.
  for (const char* text : {"127.0.0.1", "", "127.0.0.1:", "127.0.0.1:99999", "::1:123", "[::1"})
    EXPECT_FALSE(ntp_query(text, 300ms)) << text;
}

TEST(NtpQuery, ClockOverRealUdp) {
  // A fake server 120 s ahead; then one that stops answering; then back.
  std::atomic<bool> answering{true};
  FakeSntpServer server([&] {
    // Ten bytes are too few to count, so the query fails at once instead of running into its
    // timeout.
    if (!answering) return std::vector<std::uint8_t>(10, 0);
    return reply_with(unix_secs_of(std::chrono::system_clock::now()) + 120);
  });
  std::vector<std::string> lines;
  ClockSources sources = ClockSources::real();
  std::chrono::steady_clock::time_point mono{};
  sources.monotonic = [&] { return mono; };
  sources.server_setting = [&]() -> std::optional<std::string> { return server.address(); };
  sources.log_line = [&](std::string_view l) { lines.emplace_back(l); };
  CeremonyClock clock(sources);
  const NtpStatus st = clock.ntp_status();
  EXPECT_TRUE(st.corrected);
  // Two seconds of slack absorb whole-second rounding and the delay between the two clock
  // readings.
  EXPECT_GE(st.offset, 118);
  EXPECT_LE(st.offset, 122);
  answering = false;
  clock.invalidate_ntp_cache();
  EXPECT_EQ(clock.ntp_offset(), 0);
  answering = true;
  // The cache is not invalidated this time: the 900 s step alone has to bring about the new query.
  mono += 900s;
  EXPECT_GE(clock.ntp_offset(), 118);
  ASSERT_EQ(lines.size(), 4u);
  // The offset may be anything from 118 to 122, so just its leading 1 is compared.
  EXPECT_TRUE(lines[0].starts_with("NTP_TOTP_OFFSET: ceremony clock corrected by 1"));
  EXPECT_EQ(lines[1], kNtpUncorrectedLine);
  EXPECT_EQ(lines[2], kNtpCorrectedLine);
  EXPECT_TRUE(lines[3].starts_with("NTP_TOTP_OFFSET: "));
}

}  // namespace
}  // namespace kyt::pairing
