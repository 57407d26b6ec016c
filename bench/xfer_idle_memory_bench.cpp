// Many pushes of a few MiB from one daemon into another on loopback, driven
// as a peer drives them (one stream each: a push record, 64 KiB chunks, a
// done record, then the answer), one after the other; then the receiving
// daemon idles; then every file is fetched back, and it idles again.
// Counters: b_broker_rss_before_mib, b_broker_rss_after_mib and
// b_broker_rss_idle_mib, the receiving broker's resident size before the
// pushes, right after them and after KYT_XFER_IDLE_SECONDS (10) of idling;
// b_broker_rss_fetched_idle_mib, the same after the fetches and an idle
// spell; pushes_not_committed and fetches_incomplete, the pushes whose
// answer was not "done" and the fetches that did not end with every byte.
// KYT_XFER_IDLE_PUSHES (40) pushes of KYT_XFER_IDLE_MIB (8) MiB each.
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/bench_daemon_home.h"
#include "kyt-codec/base64.h"
#include "kyt-ipc/frame_allocator.h"
#include "kyt-json/ndjson.h"
#include "kyt-remote/stream_read.h"
#include "kyt-wire/bulk_records.h"

namespace {

using namespace kyt;
using namespace std::chrono_literals;

const bool kFramesOnHeap = (daemon::keep_large_frames_on_heap(), true);

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoull(v) : fallback;
}

// The resident size of process `pid` alone, in MiB.
double rss_mib(pid_t pid) {
  const std::string status = bench::slurp("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0.0 : static_cast<double>(std::stoull(status.substr(at + 6))) / 1024.0;
}

// One push of `total` bytes as `name`; true when the receiver answered done.
bool push(daemon::BrokerClient& c, std::uint64_t conn, const std::string& name, std::uint64_t total,
          const std::string& data_b64) {
  constexpr std::uint64_t kChunk = 64 << 10;
  auto opened = c.net_stream_open(conn);
  if (!opened) return false;
  const std::uint64_t stream = opened->stream_id;
  const std::string opening = json::ndjson_encode(wire::XferRecord{wire::XferPush{name, total, name, "bob"}});
  (void)remote::send_on_stream(c, stream, opening, false);
  for (std::uint64_t at = 0; at < total; at += kChunk) {
    const std::string line = json::ndjson_encode(wire::XferRecord{wire::XferChunk{name, at, data_b64}});
    if (!remote::send_on_stream(c, stream, line, false)) return false;
  }
  (void)remote::send_on_stream(c, stream, json::ndjson_encode(wire::XferRecord{wire::XferDone{name, total}}), true);
  if (!c.net_stream_subscribe(stream, 0)) return false;
  std::string answer;
  auto end = remote::read_stream_answer(c, stream, 120s, [&](std::string_view chunk) {
    answer.append(chunk);
    return answer.find('\n') != std::string::npos;
  });
  return end && answer.find("\"done\"") != std::string::npos;
}

// One fetch of `name` (`total` bytes); true when every byte and the done
// record came.
bool fetch(daemon::BrokerClient& c, std::uint64_t conn, const std::string& name, std::uint64_t total) {
  auto opened = c.net_stream_open(conn);
  if (!opened) return false;
  const std::uint64_t stream = opened->stream_id;
  const std::string request = json::ndjson_encode(wire::XferRecord{wire::XferFetch{name, "f-" + name, "bob"}});
  (void)remote::send_on_stream(c, stream, request, true);
  if (!c.net_stream_subscribe(stream, 0)) return false;
  json::NdjsonReader<wire::XferRecord> reader;
  std::uint64_t got = 0;
  bool done = false;
  auto end = remote::read_stream_answer(c, stream, 120s, [&](std::string_view chunk) {
    for (wire::XferRecord& r : reader.feed(chunk)) {
      if (auto* piece = std::get_if<wire::XferChunk>(&r)) got += piece->data_b64.size() / 4 * 3;
      if (std::holds_alternative<wire::XferDone>(r)) done = true;
    }
    return done;
  });
  return end && done && got >= total;
}

void BM_XferPushesThenIdle(benchmark::State& state) {
  bench::DaemonPair p;
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  if (p.b.kyt({"ready", "bob", "--once"}) != 0) return state.SkipWithError("could not make the perch bob");
  const std::uint64_t pushes = env_or("KYT_XFER_IDLE_PUSHES", 40);
  const std::uint64_t total = env_or("KYT_XFER_IDLE_MIB", 8) << 20;
  const auto idle = std::chrono::seconds(env_or("KYT_XFER_IDLE_SECONDS", 10));
  const std::string data_b64 = proto::base64_encode(std::string(64 << 10, 'x'));
  const pid_t b = p.b.pid();
  double before = 0, after = 0, idled = 0, fetched_idle = 0;
  std::uint64_t lost = 0, incomplete = 0;
  for (auto _ : state) {
    before = rss_mib(b);
    daemon::BrokerClient c = p.a.client();
    for (std::uint64_t i = 0; i < pushes; ++i)
      lost += push(c, p.conn, "idle-" + std::to_string(i), total, data_b64) ? 0 : 1;
    after = rss_mib(b);
    state.PauseTiming();
    std::this_thread::sleep_for(idle);
    idled = rss_mib(b);
    for (std::uint64_t i = 0; i < pushes; ++i)
      incomplete += fetch(c, p.conn, "idle-" + std::to_string(i), total) ? 0 : 1;
    std::this_thread::sleep_for(idle);
    fetched_idle = rss_mib(b);
    state.ResumeTiming();
  }
  state.counters["b_broker_rss_before_mib"] = before;
  state.counters["b_broker_rss_after_mib"] = after;
  state.counters["b_broker_rss_idle_mib"] = idled;
  state.counters["b_broker_rss_fetched_idle_mib"] = fetched_idle;
  state.counters["pushes_not_committed"] = static_cast<double>(lost);
  state.counters["fetches_incomplete"] = static_cast<double>(incomplete);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pushes * total));
}
BENCHMARK(BM_XferPushesThenIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
