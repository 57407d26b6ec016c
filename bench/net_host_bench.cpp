// The network host's data path between two hosts on loopback QUIC: a small
// request and its answer, each through send_on_stream and the receiving
// side's stream subscription (event queue, IPC frame on a socket pair), and
// bulk transfer in 64 KiB pieces the same way; and the stream rows both
// hosts keep over an hour of request and answer streams no one subscribed
// to, one a second on a clock the benchmark moves on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "kyt-codec/base64.h"
#include "kyt-json/json_codec.h"
#include "kyt-nethost/net_host_quic.h"
#include "kyt-proto/ipc_frame.h"

namespace {

using namespace kyt;
using namespace std::chrono_literals;

class AnyProof : public net::SeedProofDialer {
 public:
  std::optional<std::set<std::string>> seed_proof_dial(const proto::KeyBytes&, const std::vector<net::SubnetSeed>&,
                                                       const std::any&, net::Connection&, const json::Value&,
                                                       net::Deadline) override {
    return std::set<std::string>{"bench"};
  }
};

std::shared_ptr<daemon::QuicNetHost> host(std::function<net::Clock::time_point()> now = nullptr) {
  daemon::NetHostOptions o;
  if (now) o.now = std::move(now);
  o.relay = net::RelaySetting::disabled();
  o.bind_mode = net::BindMode::loopback();
  o.no_local_discovery = true;
  o.proof = std::make_shared<AnyProof>();
  o.serve_accepted = [](std::shared_ptr<net::Connection> c, net::ConnContext ctx) {
    std::string mark = ctx.shared->proof_mark();
    ctx.shared->register_conn(std::move(c), {"bench"}, std::move(mark));
  };
  return *daemon::run_broker_net(proto::generate_signing_key(), std::move(o));
}

struct Reader {
  daemon::ConnWriterPtr writer;
  std::optional<platform::LocalStream> client;
  Reader() {
    auto pair = *platform::local_stream_pair();
    writer = std::make_shared<daemon::ConnWriter>(std::move(pair.first));
    client.emplace(std::move(pair.second));
  }
  std::size_t next_bytes() {
    auto f = proto::read_ipc_frame(*client);
    auto rec = json::from_value<proto::NetStreamData>(f->payload);
    return rec ? rec->data_b64.size() / 4 * 3 : 0;
  }
};

// A connected pair of hosts with one stream and its far end, both followed.
struct Link {
  std::shared_ptr<daemon::QuicNetHost> a = host(), b = host();
  std::uint64_t near = 0, far = 0;
  Reader at_a, at_b;
  Link() {
    auto rec = proto::PeerAddr::from_value(*b->node_endpoint_addr());
    for (const auto& s : b->endpoint()->bound_addrs()) rec->addrs.insert(s);
    const std::uint64_t conn = a->dial_bounded(*rec)->conn_id;
    near = *a->open_stream(conn);
    (void)a->send_on_stream(near, std::vector<std::uint8_t>{0}, false);
    while (b->peer_stream_ids(1).empty()) std::this_thread::sleep_for(1ms);
    far = *b->peer_stream_ids(1).begin();
    (void)a->subscribe_stream(near, at_a.writer, 0);
    (void)b->subscribe_stream(far, at_b.writer, 0);
    at_b.next_bytes();  // the opening byte
  }
};

void BM_RequestReply(benchmark::State& state) {
  Link link;
  const std::vector<std::uint8_t> msg(64, 'q');
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)link.a->send_on_stream(link.near, msg, false);
    link.at_b.next_bytes();
    (void)link.b->send_on_stream(link.far, msg, false);
    link.at_a.next_bytes();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_RequestReply)->Iterations(2000)->UseRealTime();

void BM_Bulk64K(benchmark::State& state) {
  Link link;
  const std::vector<std::uint8_t> piece(65536, 'b');
  constexpr int kPieces = 256;  // 16 MiB per iteration
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < kPieces; ++i) (void)link.a->send_on_stream(link.near, piece, false);
    });
    std::size_t got = 0;
    while (got < piece.size() * kPieces) got += link.at_b.next_bytes();
    sender.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPieces * 65536);
}
BENCHMARK(BM_Bulk64K)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Waits until `pred` holds (the bench machine is this one: no bound).
template <class Pred>
void wait_for(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(100us);
}

bool finished_row(daemon::QuicNetHost& host, std::uint64_t id) {
  for (const auto& r : host.stream_infos())
    if (r.stream_id == id) return r.finished;
  return false;
}

// One simulated second per iteration: A opens a stream and ends its
// request, B answers on it and ends, neither subscribes, and both prune.
// The rows kept stay bounded by what a linger's worth of seconds brings.
void BM_FinishedRowsOverALongRun(benchmark::State& state) {
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto now = [offset] { return net::Clock::now() + std::chrono::seconds(offset->load()); };
  auto a = host(now), b = host(now);
  auto rec = proto::PeerAddr::from_value(*b->node_endpoint_addr());
  for (const auto& s : b->endpoint()->bound_addrs()) rec->addrs.insert(s);
  const std::uint64_t conn = a->dial_bounded(*rec)->conn_id;
  const std::vector<std::uint8_t> request{'q'}, answer{'r'};
  std::set<std::uint64_t> answered;
  std::size_t peak = 0, rows = 0;
  for (auto _ : state) {
    const std::uint64_t near = *a->open_stream(conn);
    (void)a->send_on_stream(near, request, true);
    std::uint64_t far = 0;
    wait_for([&] {
      for (std::uint64_t id : b->peer_stream_ids(1))
        if (!answered.contains(id) && finished_row(*b, id)) far = id;
      return far != 0;
    });
    answered.insert(far);
    (void)b->send_on_stream(far, answer, true);
    wait_for([&] { return finished_row(*a, near); });
    offset->fetch_add(1);
    a->prune_finished_streams();
    b->prune_finished_streams();
    rows = a->stream_infos().size() + b->stream_infos().size();
    peak = std::max(peak, rows);
  }
  state.counters["rows_peak"] = static_cast<double>(peak);
  state.counters["rows_end"] = static_cast<double>(rows);
}
BENCHMARK(BM_FinishedRowsOverALongRun)->Iterations(3600)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
