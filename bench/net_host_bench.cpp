// The network host's data path between two hosts on loopback QUIC: a small
// request and its answer, each through send_on_stream and the receiving
// side's stream subscription (event queue, IPC frame on a socket pair), and
// bulk transfer in 64 KiB pieces the same way.
#include <benchmark/benchmark.h>

#include <algorithm>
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

std::shared_ptr<daemon::QuicNetHost> host() {
  daemon::NetHostOptions o;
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

}  // namespace
