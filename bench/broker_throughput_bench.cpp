// Output throughput of a hosted session through the broker to 1 and to 32
// subscribers: a program writes N bytes as fast as it can; each iteration
// ends when every viewer has received all of them (or was told it was
// dropped for falling behind). Bytes per second count the program's output
// once.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_broker.h"
#include "bench/bench_data_home.h"
#include "kyt-broker/broker_state.h"
#include "kyt-codec/base64.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_session_records.h"

namespace {

using namespace kyt;
using bench::read_kind;
using bench::send;

constexpr std::uint64_t kOutputBytes = 8'000'000;

// A private data home and runtime folder, and one broker for the program.
struct World {
  std::filesystem::path root;
  std::shared_ptr<daemon::BrokerState> broker;
};

using kyt::bench::make_bench_data_home;

World& world() {
  static World* w = [] {
    auto* out = new World;
    out->root = make_bench_data_home();
    out->broker = kyt::bench::start_bench_broker(out->root, "kyt-bench-broker.sock");
    return out;
  }();
  return *w;
}

platform::LocalStream connect() {
  auto s = proto::connect_ipc(world().broker->socket_name);
  if (!s) std::abort();
  return std::move(*s);
}

// Reads output until `total` bytes have arrived; false when the viewer was
// dropped first.
bool drain(platform::LocalStream& s, std::uint64_t total) {
  std::uint64_t got = 0;
  while (got < total) {
    auto e = proto::read_ipc_frame(s);
    if (!e || e->kind == "viewer_evicted") return false;
    if (e->kind != "output") continue;
    auto out = kyt::json::from_value<proto::OutputEvent>(e->payload);
    got += proto::base64_decode(out->data_b64)->size();
  }
  return true;
}

void BM_BrokerOutputThroughput(benchmark::State& state) {
  const auto subscribers = static_cast<std::size_t>(state.range(0));
  static std::atomic<int> round{0};  // gate names stay unique across repetitions
  std::uint64_t dropped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto gate = world().root / fmt::format("gate-{}", round.fetch_add(1));
    auto spawner = connect();
    proto::SpawnReq req;
    req.program = "sh";
    req.args = {"-c", fmt::format("stty raw -echo; while [ ! -e '{}' ]; do sleep 0.005; done; head -c {} /dev/zero",
                                  gate.string(), kOutputBytes)};
    req.rows = 24;
    req.cols = 80;
    send(spawner, "spawn", req);
    const auto id = kyt::json::from_value<proto::Spawned>(read_kind(spawner, "spawned").payload)->session_id;
    send(spawner, "unsubscribe", proto::UnsubscribeReq{id});
    std::vector<platform::LocalStream> viewers;
    for (std::size_t i = 0; i < subscribers; ++i) {
      viewers.push_back(connect());
      send(viewers.back(), "subscribe", proto::SubscribeReq{id, 0, proto::AttachIntent::Viewer, std::nullopt});
      read_kind(viewers.back(), "subscribed");
    }
    std::atomic<std::uint64_t> lost{0};
    std::vector<std::thread> readers;
    for (auto& v : viewers) {
      readers.emplace_back([&v, &lost] {
        if (!drain(v, kOutputBytes)) lost.fetch_add(1);
      });
    }
    state.ResumeTiming();
    std::ofstream(gate).put('1');
    for (auto& t : readers) t.join();
    state.PauseTiming();
    dropped += lost.load();
    send(spawner, "kill", proto::KillReq{id});
    while (world().broker->live_session_count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
  state.counters["dropped_viewers"] = static_cast<double>(dropped);
}

BENCHMARK(BM_BrokerOutputThroughput)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
