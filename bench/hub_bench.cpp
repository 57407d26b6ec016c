// Drive hub round trips beside the broker's cheapest request, in the same
// run: one "drive_write" followed by one "drive_take" answered with the
// frame, against one "sessions" request answered with its (empty) list,
// each on one open connection. Items per second are round trips.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "bench/bench_broker.h"
#include "bench/bench_data_home.h"
#include "kyt-broker/broker_state.h"
#include "kyt-broker/drive_hub.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_hub_records.h"

namespace {

using namespace kyt;

// Times request and reply exchanges with two servers living in the benchmark process. The first
// call of world() starts a broker and a drive hub on separate sockets under one temporary data
// home, and both benchmarks share them. Each opens its connection and builds its requests before
// the timed loop, so only frame traffic and the servers' work are measured.
struct World {
  std::filesystem::path root;
  std::shared_ptr<daemon::BrokerState> broker;
  daemon::SocketAddr drive{"kyt-bench-drive.sock"};
};

using kyt::bench::make_bench_data_home;

World& world() {
  static World* w = [] {
    auto* out = new World;
    out->root = make_bench_data_home();
    out->broker = kyt::bench::start_bench_broker(out->root, "kyt-bench-broker.sock");
    out->drive = daemon::SocketAddr(out->root / "run", "kyt-bench-drive.sock");
    // The address is copied into the thread, which also owns the hub it serves; the loop below
    // holds back the benchmarks until the socket accepts connections.
    std::thread([addr = out->drive] {
      (void)daemon::serve_drive_hub(addr, std::make_shared<daemon::DriveHub>());
    }).detach();
    while (!out->drive.connect()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return out;
  }();
  return *w;
}

void BM_DriveWriteTakeRoundTrip(benchmark::State& state) {
  auto conn = world().drive.connect_ipc();
  if (!conn) std::abort();
  const auto write = proto::record_envelope("drive_write", proto::DriveWriteReq{"ana", "build", "tok", "drive frame"});
  const auto take = proto::record_envelope("drive_take", proto::DriveTakeReq{"ana", "build", "tok"});
  for (auto _ : state) {
    (void)proto::write_ipc_frame(*conn, write);
    (void)proto::write_ipc_frame(*conn, take);
    // One read for two requests: this relies on the write getting no frame of its own, otherwise
    // replies would fall one behind each round.
    auto reply = proto::read_ipc_frame(*conn);
    if (!reply) std::abort();
    benchmark::DoNotOptimize(reply->payload);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used because the servers work on other threads, which the benchmark thread's CPU
// time would leave out.
BENCHMARK(BM_DriveWriteTakeRoundTrip)->UseRealTime();

void BM_BrokerSessionsRoundTrip(benchmark::State& state) {
  auto conn = proto::connect_ipc(world().broker->socket_name);
  if (!conn) std::abort();
  const auto request = proto::Envelope::make("sessions", json::Value());
  for (auto _ : state) {
    (void)proto::write_ipc_frame(*conn, request);
    // Frames of other kinds may arrive first and are skipped; a failed read ends the program.
    for (;;) {
      auto reply = proto::read_ipc_frame(*conn);
      if (!reply) std::abort();
      if (reply->kind == "sessions-reply") break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BrokerSessionsRoundTrip)->UseRealTime();

}  // namespace
