// The digest hub: a snapshot of an endpoint whose digest.log holds 10,000
// lines (compute, version and answer over the real socket) beside reading
// the same lines with the project's JSON reader alone; and a reproject that
// pushes a one-turn change to 32 subscribers, timed until the last one has
// read it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_data_home.h"
#include "kyt-broker/digest_hub.h"
#include "kyt-delivery/digest_compute.h"
#include "kyt-ipc/digest_client.h"
#include "kyt-json/json_reader.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"

namespace {

using namespace kyt;
namespace fs = std::filesystem;

// Measures a digest server running inside the benchmark process. The first call of world() builds
// a temporary data home with a generated log, serves a hub on a detached thread and waits for its
// socket; the benchmarks share that World. Log parsing works on the lines kept in memory, the
// snapshot goes through the socket to the log on disk, and the push benchmark hands its turn
// straight to the hub and reads the result from subscriber connections.
constexpr int kLines = 10'000;

struct World {
  fs::path root;
  fs::path perch;
  std::shared_ptr<daemon::DigestHub> hub;
  daemon::SocketAddr addr{"kyt-bench-digest.sock"};
  std::vector<std::string> lines;
};

// The World is built once and never deleted, so the detached serving thread can use its hub and
// address until the process ends.
World& world() {
  static World* w = [] {
    auto* out = new World;
    char tmpl[] = "/tmp/kyt-bench-XXXXXX";
    out->root = ::mkdtemp(tmpl);
    bench::remove_at_exit(out->root);
    fs::create_directories(out->root / "home");
    fs::create_directories(out->root / "run");
    ::chmod((out->root / "run").c_str(), 0700);
    ::setenv("KYT_HOME", (out->root / "home").c_str(), 1);
    // The folder name is the endpoint id that the snapshot benchmark requests.
    out->perch = out->root / "home" / "ulkery" / "bench";
    fs::create_directories(out->perch);
    // The stream is closed when the lambda returns, so the whole log is written out before a
    // benchmark can ask for a snapshot.
    std::ofstream log(out->perch / "digest.log");
    for (int i = 0; i < kLines; ++i) {
      // The remainder of i by 3 picks the role. For i = 4 it is 1, giving an agent line numbered 4
      // whose ts becomes t100004; starting at 100000 keeps every suffix six digits long.
      std::string line = i % 3 == 0   ? R"({"role":"input","text":"question )" + std::to_string(i) + R"(","ts":"t)"
                         : i % 3 == 1 ? R"({"role":"agent","text":"an answer with some words )" +
                                            std::to_string(i) + R"(","ts":"t)"
                                      : R"({"role":"tool","text":"","tool":{"name":"Read","arg":"src/file)" +
                                            std::to_string(i) + R"(.cpp"},"ts":"t)";
      line += std::to_string(100000 + i) + "\"}";
      log << line << "\n";
      out->lines.push_back(std::move(line));
    }
    out->addr = daemon::SocketAddr(out->root / "run", "kyt-bench-digest.sock");
    out->hub = std::make_shared<daemon::DigestHub>([](std::string_view id, const proto::DigestOverride& over) {
      return daemon::compute_digest(id, over, [](std::string_view) {});
    });
    std::thread([out] { (void)daemon::serve_digest_hub(out->addr, out->hub); }).detach();
    while (!out->addr.connect()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return out;
  }();
  return *w;
}

void BM_ParseLogLinesOnly(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const std::string& line : w.lines) n += json::parse(line).has_value();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ParseLogLinesOnly)->Unit(benchmark::kMillisecond);

void BM_SnapshotOverSocket(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    // A new connection per iteration, moved into the fetch, so connecting is part of the measured
    // time.
    auto conn = w.addr.connect_ipc();
    auto r = proto::fetch_digest_snapshot_on(std::move(*conn), "bench", {});
    if (!r) state.SkipWithError("snapshot failed");
  }
}
BENCHMARK(BM_SnapshotOverSocket)->Unit(benchmark::kMillisecond);

// Time from a stored change to the 32nd subscriber having read it; the
// computation itself is left out (version_digest is called directly).
void BM_PushTo32Subscribers(benchmark::State& state) {
  World& w = world();
  std::vector<platform::LocalStream> subs;
  for (int i = 0; i < 32; ++i) {
    auto conn = w.addr.connect_ipc();
    (void)proto::write_ipc_frame(*conn, proto::record_envelope("digest_subscribe", proto::DigestReq{"push", 0, {}}));
    (void)proto::read_ipc_frame(*conn);
    // The answer to each subscription was read before the timed loop, so it is not mistaken there
    // for a pushed change.
    subs.push_back(std::move(*conn));
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    proto::Turn t;
    t.input = "change " + std::to_string(++n);
    // The id must match the one subscribed to above, or the reads that follow would wait for a
    // push that is not theirs.
    w.hub->version_digest("push", {t});
    for (auto& s : subs) (void)proto::read_ipc_frame(s);
  }
}
BENCHMARK(BM_PushTo32Subscribers)->Unit(benchmark::kMicrosecond);

}  // namespace
