// A dial on the subnet protocol between two network hosts on loopback QUIC
// (connect, the membership exchange with the roster and hand-over steps over
// real store files, registration), with 1 and with 50 shared subnets, beside
// a bare transport connect to the same host in the same run. The second
// argument 0 leaves the membership hooks out (no roster or hand-over step,
// no file work beyond the seed list), to show what the store files cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "bench/bench_exit_steps.h"
#include "kyt-net/dial.h"
#include "kyt-net/endpoint_bind.h"
#include "kyt-nethost/net_host_quic.h"
#include "kyt-pairing/accepted_conn.h"
#include "kyt-pairing/ceremony_clock.h"
#include "kyt-pairing/membership_hooks.h"
#include "kyt-pairing/seed_proof_exchange.h"

namespace {

using namespace kyt;
using namespace std::chrono_literals;

std::filesystem::path temp_folder() {
  std::string templ = (std::filesystem::temp_directory_path() / "kyt-dial-bench-XXXXXX").string();
  return ::mkdtemp(templ.data());
}

// Takes nothing: the dialing side drops each connection once proved.
class DropRegistry final : public net::ConnRegistry {
 public:
  net::DialOutcome register_conn(std::shared_ptr<net::Connection>, std::set<std::string>, std::string) override {
    return {1, ""};
  }
};

// One host whose subnet.json holds `subnets` subnets, all with the same
// seeds as its partner's.
struct Node {
  std::filesystem::path dir = temp_folder();
  bench::ExitStep removal = bench::scoped_removal(dir);  // also when the program ends first
  std::shared_ptr<daemon::QuicNetHost> host;

  Node(const store::SubnetStore& subnets, pairing::AcceptedConnDeps& deps, bool hooks) {
    (void)subnets.save_to(dir / "subnet.json");
    daemon::NetHostOptions o;
    o.relay = net::RelaySetting::disabled();
    o.bind_mode = net::BindMode::loopback();
    o.no_local_discovery = true;
    o.seed_source = daemon::cached_subnet_seed_source(dir / "subnet.json");
    o.proof = std::make_shared<pairing::SeedProofExchanger>();
    o.serve_accepted = [&deps](std::shared_ptr<net::Connection> c, net::ConnContext ctx) {
      pairing::serve_accepted_conn(std::move(c), ctx, deps);
    };
    auto key = proto::generate_signing_key();
    host = *daemon::run_broker_net(key, std::move(o));
    if (hooks)
      host->set_membership_hooks(pairing::build_membership_hooks(
        proto::key_to_hex(key.verifying_key().bytes()),
        {dir / "roster.json", dir / "subnet.json", dir / "peer-addrs.json", dir / "epoch"},
        [] { return std::uint64_t{1'800'000'000}; }));
  }
  ~Node() { host.reset(); }
  proto::PeerAddr addr() const {
    auto a = *proto::PeerAddr::from_value(*host->node_endpoint_addr());
    for (const auto& s : host->endpoint()->bound_addrs()) a.addrs.insert(s);
    return a;
  }
};

struct Pair {
  pairing::AcceptedConnDeps deps;
  std::optional<Node> a, b;
  Pair(int count, bool hooks) {
    pairing::set_ntp_enabled(false);
    store::SubnetStore subnets;
    for (int i = 0; i < count; ++i) (void)subnets.create("subnet-" + std::to_string(i));
    a.emplace(subnets, deps, hooks);
    b.emplace(subnets, deps, hooks);
  }
};

void BM_BareConnect(benchmark::State& state) {
  Pair pair(1, false);
  const proto::PeerAddr to = pair.b->addr();
  for (auto _ : state) {
    auto conn = net::connect_endpoint(*pair.a->host->endpoint(), to, net::ALPN_NET);
    if (!conn) state.SkipWithError(conn.error().display().c_str());
    benchmark::DoNotOptimize(conn);
  }
}
BENCHMARK(BM_BareConnect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_NetDial(benchmark::State& state) {
  Pair pair(static_cast<int>(state.range(0)), state.range(1) != 0);
  const proto::PeerAddr to = pair.b->addr();
  net::ConnContext ctx = pair.a->host->conn_context();
  ctx.shared = std::make_shared<DropRegistry>();
  for (auto _ : state) {
    auto dialed = net::dial_peer(ctx, to, net::Clock::now() + 10s);
    if (!dialed) {
      state.SkipWithError(dialed.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_NetDial)->Args({1, 1})->Args({50, 1})->Args({1, 0})->Args({50, 0})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace
