// Local IPC speed over one real local socket connection (handshake done):
// - BM_RoundTrip: a small "input" request read and decoded by the server,
//   answered with an "applied" event that the client reads and decodes;
//   items_per_second is round trips per second.
// - BM_FrameThroughput64KiB: 64 KiB frames written by the client, read and
//   decoded as envelopes by the server; bytes_per_second is the frame rate.
// - BM_EnvelopeCodec64KiB: encoding and decoding one 64 KiB envelope in
//   memory, without the socket.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/bench_exit_steps.h"
#include "kyt-platform/local_socket.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_session_records.h"

namespace {

using namespace kyt;

constexpr std::size_t kFrame = 64 * 1024;

// A private folder for the socket, removed at the end (or when the program
// ends first).
struct RuntimeDir {
  RuntimeDir() {
    char tmpl[] = "/tmp/kyt-ipc-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
    removal = kyt::bench::scoped_removal(path);
  }
  std::filesystem::path path;
  kyt::bench::ExitStep removal;
};

// One listener with one served connection; `serve` runs on the server
// thread after the hello was accepted.
template <class Serve>
struct Connection {
  Connection(const RuntimeDir& dir, Serve serve) {
    auto listener = platform::listen_local_socket_in(dir.path, "kyt-daemon-broker-bench.sock");
    if (!listener) std::abort();
    server = std::thread([l = std::move(*listener), serve]() mutable {
      auto conn = l.accept();
      if (!conn || !proto::read_hello(*conn, proto::Role::Brain)) return;
      serve(*conn);
    });
    auto c = proto::connect_ipc_in(dir.path, "kyt-daemon-broker-bench.sock");
    if (!c) std::abort();
    client.emplace(std::move(*c));
  }
  ~Connection() {
    client->shutdown();
    server.join();
  }
  std::optional<platform::LocalStream> client;
  std::thread server;
};

proto::Envelope envelope_of_size(std::size_t size) {
  const std::size_t overhead = proto::Envelope::make("output", json::Value("")).serialize().size();
  return proto::Envelope::make("output", json::Value(std::string(size - overhead, 'A')));
}

void BM_RoundTrip(benchmark::State& state) {
  RuntimeDir dir;
  Connection conn(dir, [](platform::LocalStream& s) {
    for (;;) {
      auto request = proto::read_ipc_frame(s);
      if (!request) return;
      auto input = proto::read_payload<proto::InputReq>(request->payload);
      if (!input) return;
      const proto::AppliedEvent applied{input->session_id, input->op_id.value_or(0), true};
      if (!proto::write_ipc_frame(s, proto::record_envelope("applied", applied))) return;
    }
  });
  std::uint64_t op = 0;
  for (auto _ : state) {
    const proto::InputReq input{7, "aGVsbG8gd29ybGQK", ++op, proto::Minter::Cli, true};
    if (!proto::write_ipc_frame(*conn.client, proto::record_envelope("input", input))) state.SkipWithError("write");
    auto reply = proto::read_ipc_frame(*conn.client);
    if (!reply) state.SkipWithError("read");
    auto applied = proto::read_payload<proto::AppliedEvent>(reply->payload);
    benchmark::DoNotOptimize(applied);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->UseRealTime();

void BM_FrameThroughput64KiB(benchmark::State& state) {
  RuntimeDir dir;
  std::atomic<std::uint64_t> frames_read{0};
  Connection conn(dir, [&frames_read](platform::LocalStream& s) {
    for (;;) {
      auto frame = proto::read_ipc_frame(s);
      if (!frame) return;
      if (frame->kind == "done") {
        (void)proto::write_ipc_frame(s, proto::Envelope::make("done"));
        continue;
      }
      frames_read.fetch_add(1, std::memory_order_relaxed);
    }
  });
  const proto::Envelope frame = envelope_of_size(kFrame);
  const std::string body = frame.serialize();
  for (auto _ : state) {
    // The envelope is encoded for every frame, as a sender would.
    if (!proto::write_ipc_frame(*conn.client, frame)) state.SkipWithError("write");
  }
  // Wait until the server has read every frame.
  (void)proto::write_ipc_frame(*conn.client, proto::Envelope::make("done"));
  (void)proto::read_ipc_frame(*conn.client);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (body.size() + 4)));
  state.counters["frames_read"] = static_cast<double>(frames_read.load());
}
BENCHMARK(BM_FrameThroughput64KiB)->UseRealTime();

void BM_EnvelopeCodec64KiB(benchmark::State& state) {
  const proto::Envelope frame = envelope_of_size(kFrame);
  for (auto _ : state) {
    const std::string body = frame.serialize();
    auto back = proto::Envelope::deserialize(body);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_EnvelopeCodec64KiB);

}  // namespace
