// Pairing: "pair-join" with the member's address over loopback QUIC, from
// the broker operation to the stored seed and rows (both data homes real
// files, the member's responder behind its accepted connections); and the
// rendezvous's time to find a member across a veth pair between two network
// namespaces (skipped where namespaces cannot be made).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>

#include "bench/bench_exit_steps.h"
#include "kyt-broker/pairing_test_support.h"
#include "kyt-pairing/meet_endpoint.h"
#include "kyt-pairing/meet_rendezvous.h"
#include "test-support/veth_namespaces.h"

namespace {

using namespace kyt;
using namespace kyt::daemon;
using namespace kyt::daemon::pair_testing;
using namespace std::chrono_literals;

void BM_PairJoinToAddress(benchmark::State& state) {
  PairNode member([] { return kClock; });
  PairNode joiner([] { return kClock; });
  store::SubnetStore s;
  (void)s.insert_seeded("home", member_seed(), 1);
  (void)s.save_to(member.home / "subnet.json");
  QuicPairingService service(joiner.settings([] { return kClock; }));
  BrokerSide broker;
  // Their folders go with them, or when the program ends first: after the
  // join under way, and no join (which writes into them) after.
  bench::CommandGate joins;
  const bench::ExitStep removals[] = {bench::scoped_removal(member.home.path()),
                                      bench::scoped_removal(joiner.home.path()),
                                      bench::scoped_removal(broker.dir.path()),
                                      bench::ExitStep([&joins] { joins.close(); })};
  const std::string payload = join_payload(pairing::code_for_step(member_seed(), kClock / 30), member.addr());
  std::size_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(joiner.home / "subnet.json");
    std::filesystem::remove(joiner.home / "roster.json");
    // The member records the previous joiner after the joiner has its
    // seed; the next ceremony starts once the gate is free again.
    member.member->wait_lines(lines);
    state.ResumeTiming();
    std::string reply;
    if (!joins.pass([&] { reply = broker.ask(joiner.host, service, "pair-join", payload); })) break;
    if (reply != R"({"ok":true,"detail":"joined subnet 'home'"})") {
      state.SkipWithError(reply.c_str());
      break;
    }
    ++lines;
  }
}
BENCHMARK(BM_PairJoinToAddress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(5)
    ->ReportAggregatesOnly(true);

using kyt::testing::in_netns;

void BM_RendezvousTimeToFind(benchmark::State& state) {
  kyt::testing::VethNamespaces ns({.ipv4_prefix = "10.81.0", .tag = "q"});
  const bench::ExitStep ns_removal([&ns] { ns.remove(); });  // also when the program ends first
  const std::string& a = ns.first;
  const std::string& b = ns.second;
  if (ns.ok) {
    pairing::MeetBindSettings bind{net::RelaySetting::disabled(), net::BindMode::default_mode(), false, {}, {}};
    bind.env.gate.env = [](const char*) { return false; };
    bind.log_line = [](std::string_view) {};
    const proto::PeerAddr snapshot{proto::PeerNodeId{proto::generate_signing_key().verifying_key().bytes()}, {}};
    std::uint64_t step = 5000;
    for (auto _ : state) {
      state.PauseTiming();
      // A fresh meet id and a fresh prober each round: nothing cached.
      ++step;
      auto task = in_netns(a, [&] { return pairing::MeetEndpointTask::start(bind, "home", step, snapshot); });
      auto prober = in_netns(b, [] {
        auto key = proto::generate_signing_key();
        net::EndpointOptions o;
        o.relay = net::RelaySetting::disabled();
        o.alpns = {std::string(net::ALPN_NET)};
        o.secret_key = &key.secret_bytes();
        net::BindEnv env;
        env.gate.env = [](const char*) { return false; };
        return *net::bind_endpoint(o, env);
      });
      std::this_thread::sleep_for(200ms);  // the meet endpoint's bind
      state.ResumeTiming();
      auto found = in_netns(b, [&] { return pairing::meet_rendezvous(prober, "home", step, 7s); });
      state.PauseTiming();
      task->abort();
      state.ResumeTiming();
      if (!found) {
        state.SkipWithError(found.error().display().c_str());
        break;
      }
    }
  } else {
    state.SkipWithError("network namespaces unavailable");
  }
}
BENCHMARK(BM_RendezvousTimeToFind)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
