// Peer-to-peer transport speed on loopback, both ends in this process:
// - BM_Handshake: a QUIC connect to confirmation with raw-key TLS 1.3;
//   the counter median_ms is the median handshake time.
// - BM_QuicBulk: one stream, 32 MiB per iteration; bytes_per_second.
// - BM_TlsTcpBulk: the same bytes over TLS 1.3 on TCP (GnuTLS), the
//   baseline the QUIC figure is compared with.
// - BM_RawUdp: 1452-byte datagrams through one loopback UDP socket pair,
//   for context.
// - BM_IdleConnectionRss: 1,000 connections kept open with keep-alive; the
//   counter kib_per_conn is the growth of resident memory per connection
//   (both ends of each connection live in this process).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "kyt-net/quic_endpoint.h"

namespace {

using namespace kyt;
using namespace kyt::net;
using namespace std::chrono_literals;

const std::string ALPN = "kyt-core/net/0";
constexpr std::size_t BULK = 32 << 20;

std::shared_ptr<Endpoint> node() {
  proto::KeyBytes k;
  randombytes_buf(k.data(), k.size());
  return *Endpoint::bind(k, {ALPN}, {*proto::SocketAddr::parse("127.0.0.1:0")}, quic_transport_config());
}

void BM_Handshake(benchmark::State& state) {
  auto a = node(), b = node();
  // The acceptor keeps what it accepts, as the host would.
  auto drain = std::async(std::launch::async, [&] {
    std::vector<std::shared_ptr<Connection>> kept;
    while (auto c = b->accept(Clock::now() + 5s)) kept.push_back(std::move(c));
  });
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto c = a->connect(b->bound_addrs()[0], b->id(), ALPN, Clock::now() + 10s);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!c) state.SkipWithError(c.error().text.c_str());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
  b->close();
  drain.get();
}
BENCHMARK(BM_Handshake)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_QuicBulk(benchmark::State& state) {
  auto a = node(), b = node();
  auto conn = *a->connect(b->bound_addrs()[0], b->id(), ALPN, Clock::now() + 10s);
  auto peer = b->accept(Clock::now() + 10s);
  // Taken in for good, as the network host does once its peer proved who it
  // is: an unadmitted connection is closed at the unproven deadline.
  peer->admit();
  std::vector<std::uint8_t> chunk(256 << 10, 7);
  for (auto _ : state) {
    auto reader = std::async(std::launch::async, [&] {
      auto s = *peer->accept_stream(Clock::now() + 10s);
      std::vector<std::uint8_t> buf(256 << 10);
      std::size_t got = 0;
      for (;;) {
        auto n = s->read(buf, Clock::now() + 30s);
        if (!n || *n == 0) break;
        got += *n;
      }
      return got;
    });
    auto s = *conn->open_stream(Clock::now() + 10s);
    for (std::size_t sent = 0; sent < BULK; sent += chunk.size()) (void)s->write(chunk, Clock::now() + 30s);
    (void)s->finish();
    if (reader.get() != BULK) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BULK));
}
BENCHMARK(BM_QuicBulk)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A connected loopback TCP pair.
std::pair<int, int> tcp_pair() {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = ::accept(l, nullptr, nullptr);
  ::close(l);
  return {c, s};
}

void BM_TlsTcpBulk(benchmark::State& state) {
  auto [cfd, sfd] = tcp_pair();
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>("0123456789abcdef0123456789abcdef")), 32};
  gnutls_psk_client_credentials_t ccred;
  gnutls_psk_server_credentials_t scred;
  gnutls_psk_allocate_client_credentials(&ccred);
  gnutls_psk_set_client_credentials(ccred, "bench", &key, GNUTLS_PSK_KEY_RAW);
  gnutls_psk_allocate_server_credentials(&scred);
  gnutls_psk_set_server_credentials_function(scred, [](gnutls_session_t, const char*, gnutls_datum_t* k) {
    k->data = static_cast<unsigned char*>(gnutls_malloc(32));
    std::memcpy(k->data, "0123456789abcdef0123456789abcdef", 32);
    k->size = 32;
    return 0;
  });
  const char* prio = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+ECDHE-PSK:+PSK";
  gnutls_session_t cs, ss;
  gnutls_init(&cs, GNUTLS_CLIENT);
  gnutls_init(&ss, GNUTLS_SERVER);
  gnutls_priority_set_direct(cs, prio, nullptr);
  gnutls_priority_set_direct(ss, prio, nullptr);
  gnutls_credentials_set(cs, GNUTLS_CRD_PSK, ccred);
  gnutls_credentials_set(ss, GNUTLS_CRD_PSK, scred);
  gnutls_transport_set_int(cs, cfd);
  gnutls_transport_set_int(ss, sfd);
  auto hs = std::async(std::launch::async, [&] { return gnutls_handshake(ss); });
  int rc = gnutls_handshake(cs);
  if (rc < 0 || hs.get() < 0) state.SkipWithError("tls handshake failed");
  std::vector<char> chunk(256 << 10, 7);
  for (auto _ : state) {
    auto reader = std::async(std::launch::async, [&] {
      std::vector<char> buf(256 << 10);
      std::size_t got = 0;
      while (got < BULK) {
        auto n = gnutls_record_recv(ss, buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      return got;
    });
    for (std::size_t sent = 0; sent < BULK;) {
      auto n = gnutls_record_send(cs, chunk.data(), std::min(chunk.size(), BULK - sent));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (reader.get() != BULK) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BULK));
  gnutls_deinit(cs);
  gnutls_deinit(ss);
  gnutls_psk_free_client_credentials(ccred);
  gnutls_psk_free_server_credentials(scred);
  ::close(cfd);
  ::close(sfd);
}
BENCHMARK(BM_TlsTcpBulk)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawUdp(benchmark::State& state) {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0), tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  ::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  timeval tv{0, 200'000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread r([&] {
    char buf[2048];
    while (!stop) {
      auto n = ::recv(rx, buf, sizeof buf, 0);
      if (n > 0) received += static_cast<std::uint64_t>(n);
    }
  });
  char pkt[1452] = {};
  auto t0 = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) ::send(tx, pkt, sizeof pkt, 0);
  }
  std::this_thread::sleep_for(50ms);
  auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  r.join();
  state.counters["received_MBps"] = static_cast<double>(received.load()) / secs / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 1000 * sizeof pkt));
  ::close(rx);
  ::close(tx);
}
BENCHMARK(BM_RawUdp)->Unit(benchmark::kMillisecond)->UseRealTime();

long rss_kib() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_IdleConnectionRss(benchmark::State& state) {
  constexpr int N = 1000;
  for (auto _ : state) {
    auto a = node(), b = node();
    std::vector<std::shared_ptr<Connection>> conns, accepted;
    long before = rss_kib();
    for (int i = 0; i < N; ++i) {
      auto c = a->connect(b->bound_addrs()[0], b->id(), ALPN, Clock::now() + 10s);
      if (!c) {
        state.SkipWithError(c.error().text.c_str());
        return;
      }
      conns.push_back(*c);
      // Taken in for good, as the network host does once a peer proved its
      // membership: unadmitted connections count against the flood limits.
      auto in = b->accept(Clock::now() + 10s);
      if (!in) {
        state.SkipWithError("accept timed out");
        return;
      }
      in->admit();
      accepted.push_back(std::move(in));
    }
    std::this_thread::sleep_for(1s);  // settle: handshake buffers released, keep-alive timers armed
    long after = rss_kib();
    state.counters["kib_per_conn"] = static_cast<double>(after - before) / N;
    state.counters["kib_per_end"] = static_cast<double>(after - before) / (2 * N);
    state.counters["open"] = static_cast<double>(b->connection_count());
  }
}
BENCHMARK(BM_IdleConnectionRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
