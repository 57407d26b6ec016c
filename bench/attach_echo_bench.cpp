// Keystroke to echo on a hosted `cat`: through the attach relay of a second
// daemon (a client of the first daemon attaches over the network to a
// session the second hosts) next to a local controller of the second
// daemon's broker, in the same run. Counters: median_ms and p99_ms, one
// keystroke to the first output that carries its echo.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "bench/bench_daemon_home.h"
#include "kyt-codec/base64.h"
#include "kyt-proto/attach_record.h"
#include "kyt-remote/stream_clients.h"

namespace {

using namespace kyt;
using namespace std::chrono_literals;
using bench::DaemonPair;

DaemonPair& pair() {
  static DaemonPair p;
  return p;
}

// Hosts `cat` for `endpoint` on `c`'s broker; its session id (0 on failure).
std::uint64_t host_cat(daemon::BrokerClient& c, const std::string& endpoint) {
  proto::SpawnReq spawn;
  spawn.program = "cat";
  spawn.endpoint = endpoint;
  spawn.rows = 24;
  spawn.cols = 80;
  auto spawned = c.spawn(spawn);
  return spawned ? spawned->session_id : 0;
}

void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
}

constexpr std::uint8_t kKey[] = {'k'};

void BM_EchoThroughRelay(benchmark::State& state) {
  DaemonPair& p = pair();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  if (p.b.kyt({"ready", "bob", "--once"}) != 0) return state.SkipWithError("could not make the perch bob");
  daemon::BrokerClient owner = p.b.client();
  if (host_cat(owner, "bob") == 0) return state.SkipWithError("spawn failed");
  daemon::BrokerClient c = p.a.client();
  std::uint64_t op = 1;
  auto stream = remote::open_attach_stream(c, p.conn, 0, 0, op++, proto::Minter::Rc, proto::AttachIntent::Control,
                                           std::string("bob"));
  if (!stream) return state.SkipWithError(stream.error().message.c_str());
  (void)c.net_stream_subscribe(*stream, 0);
  proto::AttachLineReader reader;
  // Waits for output carrying the key's echo.
  const auto await_echo = [&]() -> bool {
    for (;;) {
      auto event = c.read_event(std::chrono::steady_clock::now() + 10s);
      if (!event) return false;
      auto* data = std::get_if<daemon::StreamDataFrame>(&*event);
      if (!data || data->stream_id != *stream) continue;
      for (proto::AttachRecord& r : reader.feed(std::string_view(reinterpret_cast<const char*>(data->data.data()),
                                                                 data->data.size())))
        if (auto* out = std::get_if<proto::AttachOutput>(&r); out && proto::base64_decode(out->data_b64)->size() > 0)
          return true;
    }
  };
  // The first keystroke also waits for control to be granted.
  (void)remote::send_attach_input(c, *stream, kKey, op++);
  if (!await_echo()) return state.SkipWithError("no echo through the relay");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)remote::send_attach_input(c, *stream, kKey, op++);
    if (!await_echo()) return state.SkipWithError("no echo through the relay");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, ms);
  (void)c.net_stream_send(*stream, {}, std::nullopt, true);
}
BENCHMARK(BM_EchoThroughRelay)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EchoLocalSubscribe(benchmark::State& state) {
  DaemonPair& p = pair();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  daemon::BrokerClient c = p.b.client();
  const std::uint64_t session = host_cat(c, "");
  if (session == 0) return state.SkipWithError("spawn failed");
  c.set_output_resync(true);
  const auto await_echo = [&]() -> bool {
    for (;;) {
      auto event = c.read_event(std::chrono::steady_clock::now() + 10s);
      if (!event) return false;
      if (auto* out = std::get_if<daemon::OutputFrame>(&*event); out && out->session_id == session) return true;
    }
  };
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)c.input(kKey, std::nullopt, false);
    if (!await_echo()) return state.SkipWithError("no local echo");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, ms);
}
BENCHMARK(BM_EchoLocalSubscribe)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
