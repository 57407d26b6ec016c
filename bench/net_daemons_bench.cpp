// The network host's data path between two running daemons, driven the way
// callers reach it: through each daemon's broker socket. Both daemons run in
// this program's private network namespace (only its loopback is up, so
// nothing they announce leaves the machine; the program must be allowed to
// make one, i.e. run as root) and share one subnet seed and each other's
// roster rows, as a finished pairing leaves them; the first dials the second.
// - BM_DaemonRequestReply: per request the first daemon's client opens a
//   stream, sends a serve probe for the shared subnet with the end, and
//   subscribes for the answer, which the second daemon's brain writes (its
//   dispatcher learns of the stream, reads the request, answers and ends).
//   No client of the second daemon takes part, so nothing competes with
//   its brain for the stream and the later phases find no stray reader.
//   The counters median_us and p99_us are the whole exchange as the opener
//   sees it, open included; open_median_us the "net-stream-open" alone.
// - BM_DaemonBulk64K: 64 KiB "net-stream-send"s into one stream on the first
//   daemon, counted as "net-stream-data" by a subscriber of the second;
//   bytes_per_second.
// - BM_TransportBulk64K: the same bytes in 64 KiB writes over one QUIC
//   stream between two endpoints in this process, the transport's own
//   figure on the same machine in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "bench/bench_daemon_home.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-ipc/frame_allocator.h"
#include "kyt-json/json_reader.h"
#include "kyt-net/quic_endpoint.h"
#include "kyt-proto/node_key.h"

namespace {

using namespace kyt;
using namespace std::chrono_literals;

// This program's clients stand in for kyt's own, whose entry keeps large
// frames on the heap.
const bool kFramesOnHeap = (daemon::keep_large_frames_on_heap(), true);
using daemon::BrokerClient;
namespace fs = std::filesystem;

constexpr std::size_t kPiece = 64 << 10;
constexpr int kPieces = 256;  // 16 MiB per bulk iteration

// Bulk iterations per run: KYT_BULK_ITERATIONS, 4 unless set (more gives a
// profiler a longer steady stretch).
int bulk_iterations() {
  const char* v = std::getenv("KYT_BULK_ITERATIONS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 4;
}

using bench::DaemonPair;

// The newest peer-opened stream id at b (0 for none).
std::uint64_t newest_far(BrokerClient& at_b) {
  std::uint64_t newest = 0;
  auto rows = at_b.net_streams();
  for (const auto& r : rows ? *rows : std::vector<proto::NetStreamInfo>{})
    if (!r.initiated_locally) newest = std::max(newest, r.stream_id);
  return newest;
}

// Waits up to 10 s for a peer-opened stream at b newer than `above`; 0
// when none came.
std::uint64_t next_far(BrokerClient& at_b, std::uint64_t above) {
  for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (const std::uint64_t newest = newest_far(at_b); newest > above) return newest;
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}

// The two daemons, connected; built once for all benchmarks of this run.
DaemonPair& pair() {
  static DaemonPair p;
  return p;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The failure of a bulk iteration that moved `got` of `want` bytes, with
// what ended the reader and what the sender met, when anything.
std::string short_transfer(std::size_t got, std::size_t want, const std::string& reader, const std::string& sender) {
  std::string text = "short transfer: " + std::to_string(got) + " of " + std::to_string(want) + " bytes";
  if (!reader.empty()) text += "; reader: " + reader;
  if (!sender.empty()) text += "; sender: " + sender;
  return text;
}

// Reads `c`'s events on `stream_id` until its end; the bytes read, or
// nullopt when nothing came for 5 s or the broker refused.
std::optional<std::string> read_to_end(BrokerClient& c, std::uint64_t stream_id) {
  std::string got;
  for (;;) {
    auto e = c.read_event(std::chrono::steady_clock::now() + 5s);
    if (!e) return std::nullopt;
    if (auto* d = std::get_if<daemon::StreamDataFrame>(&*e); d && d->stream_id == stream_id)
      got.append(d->data.begin(), d->data.end());
    else if (auto* end = std::get_if<proto::NetStreamEof>(&*e); end && end->stream_id == stream_id)
      return got;
    else if (std::holds_alternative<proto::ErrorEvent>(*e))
      return std::nullopt;
  }
}

void BM_DaemonRequestReply(benchmark::State& state) {
  DaemonPair& p = pair();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  BrokerClient at_a = p.a.client();
  const std::string request = "{\"kind\":\"request\",\"serve_probe\":\"home\"}\n";
  std::vector<double> us, open_us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto opened = at_a.net_stream_open(p.conn);
    if (!opened) return state.SkipWithError(opened.error().message.c_str());
    open_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    (void)at_a.net_stream_send(opened->stream_id, bytes_of(request), std::nullopt, true);
    (void)at_a.net_stream_subscribe(opened->stream_id, 0);
    auto answer = read_to_end(at_a, opened->stream_id);
    if (!answer) return state.SkipWithError("no answer within 5 s");
    if (answer->find("\"serving\":") == std::string::npos)
      return state.SkipWithError(("unexpected answer: " + *answer).c_str());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  std::sort(open_us.begin(), open_us.end());
  state.counters["open_median_us"] = open_us[open_us.size() / 2];
}
BENCHMARK(BM_DaemonRequestReply)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DaemonBulk64K(benchmark::State& state) {
  DaemonPair& p = pair();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  BrokerClient at_a = p.a.client(), at_b = p.b.client();
  const std::string piece(kPiece, 'b');
  const std::uint64_t before = newest_far(at_b);
  auto opened = at_a.net_stream_open(p.conn);
  if (!opened) return state.SkipWithError(opened.error().message.c_str());
  (void)at_a.net_stream_send(opened->stream_id, bytes_of("bulk\n"), std::nullopt, false);
  const std::uint64_t far = next_far(at_b, before);
  if (far == 0) return state.SkipWithError("the bulk stream did not reach the second daemon within 10 s");
  // b's brain reads the first line of every peer-opened stream; a stream
  // has one subscriber, so this one waits until it has let go.
  const std::string mark = "DISPATCH:" + std::to_string(far) + ":";
  for (int i = 0; i < 1000 && bench::slurp(p.b.root / "home" / "logs" / "daemon.stderr.log").find(mark) == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  (void)at_b.net_stream_subscribe(far, 0);
  (void)at_b.read_event(std::chrono::steady_clock::now() + 5s);  // "bulk"
  std::uint64_t events = 0;
  for (auto _ : state) {
    std::string send_error;
    std::thread sender([&] {
      for (int i = 0; i < kPieces && send_error.empty(); ++i)
        if (auto sent = at_a.net_stream_send(opened->stream_id, bytes_of(piece), std::nullopt); !sent)
          send_error = "send " + std::to_string(i) + ": " + sent.error().message;
    });
    // Only the bulk stream's data counts; whatever ends the read early is
    // named in the failure.
    std::size_t got = 0;
    std::string ended;
    while (got < kPiece * kPieces && ended.empty()) {
      auto e = at_b.read_event(std::chrono::steady_clock::now() + 10s);
      if (!e)
        ended = "read: " + e.error().message;
      else if (auto* d = std::get_if<daemon::StreamDataFrame>(&*e); d && d->stream_id == far) {
        got += d->data.size();
        ++events;
      } else if (auto* end = std::get_if<proto::NetStreamEof>(&*e); end && end->stream_id == far)
        ended = "stream ended";
      else if (auto* err = std::get_if<proto::ErrorEvent>(&*e))
        ended = "error event: " + err->message;
    }
    sender.join();
    if (got < kPiece * kPieces)
      return state.SkipWithError(short_transfer(got, kPiece * kPieces, ended, send_error).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPieces * kPiece);
  // The mean size of the data events the reader got.
  if (events) state.counters["event_kib"] = static_cast<double>(state.iterations()) * kPieces * kPiece / 1024.0 / events;
}
BENCHMARK(BM_DaemonBulk64K)->Iterations(bulk_iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TransportBulk64K(benchmark::State& state) {
  const std::string alpn = "kyt-core/net/0";
  auto node = [&] {
    return *net::Endpoint::bind(proto::generate_signing_key().secret_bytes(), {alpn},
                                {*proto::SocketAddr::parse("127.0.0.1:0")}, net::quic_transport_config());
  };
  auto a = node(), b = node();
  auto conn = *a->connect(b->bound_addrs()[0], b->id(), alpn, net::Clock::now() + 10s);
  auto peer = b->accept(net::Clock::now() + 10s);
  // The host admits an incoming connection once its peer proved who it is;
  // this one's peer is known. Unadmitted, the endpoint would close it at its
  // unproven deadline, in the middle of a long run.
  peer->admit();
  const std::vector<std::uint8_t> piece(kPiece, 'b');
  std::vector<std::uint8_t> buf(kPiece);
  // Reads `want` bytes of `r`; the bytes read and, when short, what ended it.
  auto read_bytes = [&](net::Stream& r, std::size_t want) {
    std::pair<std::size_t, std::string> out;
    while (out.first < want) {
      auto n = r.read(std::span(buf).first(std::min(buf.size(), want - out.first)), net::Clock::now() + 10s);
      if (!n || *n == 0) {
        out.second = n ? "stream ended" : n.error().message();
        break;
      }
      out.first += *n;
    }
    return out;
  };
  auto s = *conn->open_stream(net::Clock::now() + 10s);
  (void)s->write(piece, net::Clock::now() + 10s);  // the peer sees the stream once bytes flow
  auto r = *peer->accept_stream(net::Clock::now() + 10s);
  // That first piece is read before the timed loop, so every iteration
  // moves and checks just its own bytes.
  if (auto [got, ended] = read_bytes(*r, kPiece); got < kPiece)
    return state.SkipWithError(short_transfer(got, kPiece, ended, "").c_str());
  for (auto _ : state) {
    auto reader = std::async(std::launch::async, [&] { return read_bytes(*r, kPiece * kPieces); });
    std::string write_error;
    for (int i = 0; i < kPieces && write_error.empty(); ++i)
      if (auto w = s->write(piece, net::Clock::now() + 10s); !w)
        write_error = "write " + std::to_string(i) + ": " + w.error().message();
    if (auto [got, ended] = reader.get(); got < kPiece * kPieces)
      return state.SkipWithError(short_transfer(got, kPiece * kPieces, ended, write_error).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPieces * kPiece);
}
BENCHMARK(BM_TransportBulk64K)->Iterations(bulk_iterations())->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
