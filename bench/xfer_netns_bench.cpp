// A 100 MB file transfer between two nodes, each in a network namespace of
// its own joined by a veth pair, next to a plain TCP copy of the same bytes
// between the same two namespaces, alternating in one run. The transfer is
// driven as a sending node's brain drives it (XferPusher: one stream, 64 KiB
// chunks, a broker acknowledgement every megabyte) from a client of A's
// broker into B's transfers folder, timed until B answers that the file is
// committed; the TCP copy is timed until the receiver in B's namespace has
// written the last byte to a file beside it. Every landed file is checked
// byte for byte, outside the timing.
//
// Environment: KYT_XFER_NETNS_MB (default 100, in 10^6 bytes),
// KYT_XFER_NETNS_ROUNDS (default 3). Needs root (named namespaces). The
// namespaces, daemons and folders go away at the end, also when the run is
// interrupted.
//
// Counters: kyt_MBps and tcp_MBps (medians over the rounds), kyt_vs_tcp (the
// median of the per-round throughput ratios) with ratio_lo and ratio_hi.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "bench/bench_daemon_home.h"
#include "e2e/xfer_pusher.h"
#include "kyt-ipc/frame_allocator.h"
#include "kyt-platform/unique_fd.h"
#include "test-support/veth_namespaces.h"

namespace {

using namespace kyt;
namespace fs = std::filesystem;

// This program's clients stand in for kyt's own, whose entry keeps large
// frames on the heap.
const bool kFramesOnHeap = (daemon::keep_large_frames_on_heap(), true);

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoull(v) : fallback;
}

// The namespaces and the daemons in them, made once; taken down at exit,
// also by an interruption: the daemons first, then their namespaces.
struct World {
  testing::VethNamespaces ns{{.ipv4_prefix = "10.84.0", .tag = "xn"}};
  bench::ExitStep ns_removal{[this] { ns.remove(); }};
  std::unique_ptr<bench::DaemonPair> pair;
  std::string error;
  std::string data;
  json::Value b_addr;

  World() {
    if (!ns.ok) {
      error = "no namespaces: " + ns.skip_reason + " (run as root)";
      return;
    }
    pair = std::make_unique<bench::DaemonPair>(ns.first, ns.second, ns.second_ip);
    if (!pair->error.empty()) {
      error = pair->error;
      return;
    }
    // The push names an endpoint of B that admits A: inbox, registered once.
    if (pair->b.kyt({"ready", "inbox", "--once"}) != 0) {
      error = "could not register inbox on B";
      return;
    }
    b_addr = pair->b.dial_addr(ns.second_ip);
    data.resize(env_number("KYT_XFER_NETNS_MB", 100) * 1000 * 1000);
    std::ifstream("/dev/urandom", std::ios::binary).read(data.data(), static_cast<std::streamsize>(data.size()));
  }
  ~World() { pair.reset(); }  // the daemons before their namespaces
};

World& world() {
  static World w;
  return w;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool same_bytes(const fs::path& file, const std::string& data) {
  std::error_code ec;
  if (fs::file_size(file, ec) != data.size() || ec) return false;
  std::string got(data.size(), '\0');
  std::ifstream(file, std::ios::binary).read(got.data(), static_cast<std::streamsize>(got.size()));
  return got == data;
}

// One push of the data from A into B's transfers folder; the seconds it
// took, or an error.
std::expected<double, std::string> kyt_push(World& w, int round) {
  const std::string id = "netns-" + std::to_string(round), path = "bench/" + id + ".bin";
  e2e::XferPusher pusher([&] { return w.pair->a.client(); }, w.b_addr);
  const auto t0 = std::chrono::steady_clock::now();
  if (!pusher.open(path, w.data.size(), id)) return std::unexpected("could not open a stream to B");
  if (!pusher.send_from(id, w.data, 0, [](std::uint64_t) { return true; })) return std::unexpected("a send failed");
  const std::string answer = pusher.finish(id, w.data.size());
  const double took = seconds_since(t0);
  if (answer != json::ndjson_encode(wire::XferRecord{wire::XferDone{id, w.data.size()}}))
    return std::unexpected("B answered " + answer + "; B's log:\n" +
                           bench::slurp(w.pair->b.home() / "logs" / "daemon.stderr.log"));
  const fs::path landed = w.pair->b.home() / "transfers" / path;
  const bool whole = same_bytes(landed, w.data);
  std::error_code ec;
  fs::remove(landed, ec);
  if (!whole) return std::unexpected("the file arrived changed");
  return took;
}

// The same bytes over one TCP connection from A's namespace to a receiver in
// B's that writes them to a file; the seconds it took, or an error.
std::expected<double, std::string> tcp_copy(World& w) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, w.ns.second_ip.c_str(), &addr.sin_addr);
  socklen_t len = sizeof addr;
  platform::UniqueFd listener = testing::in_netns(w.ns.second, [&] {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), 1) != 0) fd.reset();
    return fd;
  });
  if (!listener || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected("no listening socket in B's namespace");
  platform::UniqueFd out = testing::in_netns(
      w.ns.first, [] { return platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); });
  const fs::path landed = w.pair->b.home() / "tcp-copy.bin";
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t got = 0;
  std::thread reader([&] {
    platform::UniqueFd in(::accept(listener.get(), nullptr, nullptr));
    std::ofstream file(landed, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n <= 0) break;
      file.write(buffer.data(), n);
      got += static_cast<std::uint64_t>(n);
    }
  });
  bool sent = ::connect(out.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
  for (std::size_t at = 0; sent && at < w.data.size();) {
    const ssize_t n = ::write(out.get(), w.data.data() + at, std::min<std::size_t>(1 << 16, w.data.size() - at));
    if (n <= 0) sent = false;
    at += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  out.reset();
  if (!sent) ::shutdown(listener.get(), SHUT_RDWR);
  reader.join();
  const double took = seconds_since(t0);
  const bool whole = sent && got == w.data.size() && same_bytes(landed, w.data);
  std::error_code ec;
  fs::remove(landed, ec);
  if (!whole) return std::unexpected("the TCP copy did not arrive whole");
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_XferAcrossNamespacesVsTcp(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const int rounds = static_cast<int>(env_number("KYT_XFER_NETNS_ROUNDS", 3));
  const double mb = static_cast<double>(w.data.size()) / 1e6;
  std::vector<double> kyt_rates, tcp_rates, ratios;
  for (auto _ : state) {
    // Warm-up: the connection and both sides' first file.
    if (auto warm = kyt_push(w, 0); !warm) return state.SkipWithError(warm.error().c_str());
    for (int r = 1; r <= rounds; ++r) {
      std::expected<double, std::string> k, t;
      // Alternate which goes first, so load drift moves both alike.
      if (r % 2) {
        k = kyt_push(w, r);
        t = tcp_copy(w);
      } else {
        t = tcp_copy(w);
        k = kyt_push(w, r);
      }
      if (!k) return state.SkipWithError(("transfer: " + k.error()).c_str());
      if (!t) return state.SkipWithError(t.error().c_str());
      kyt_rates.push_back(mb / *k);
      tcp_rates.push_back(mb / *t);
      ratios.push_back(kyt_rates.back() / tcp_rates.back());
      std::fprintf(stderr, "round %d: kyt transfer %.2f s (%.0f MB/s), TCP copy %.2f s (%.0f MB/s)\n", r, *k,
                   kyt_rates.back(), *t, tcp_rates.back());
    }
  }
  state.counters["kyt_MBps"] = median(kyt_rates);
  state.counters["tcp_MBps"] = median(tcp_rates);
  state.counters["kyt_vs_tcp"] = median(ratios);
  state.counters["ratio_lo"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_hi"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_XferAcrossNamespacesVsTcp)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
