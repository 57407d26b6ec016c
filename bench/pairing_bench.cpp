// Pairing: "pair-join" with the member's address over loopback QUIC, from
// the broker operation to the stored seed and rows (both data homes real
// files, the member's responder behind its accepted connections); and the
// rendezvous's time to find a member across a veth pair between two network
// namespaces (skipped where namespaces cannot be made).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "kyt-daemon/pairing_test_nodes.h"
#include "kyt-pairing/meet_endpoint.h"
#include "kyt-pairing/meet_rendezvous.h"
#include "kyt-platform/unique_fd.h"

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
    const std::string reply = broker.ask(joiner.host, service, "pair-join", payload);
    if (reply != R"({"ok":true,"detail":"joined subnet 'home'"})") {
      state.SkipWithError(reply.c_str());
      break;
    }
    ++lines;
  }
}
BENCHMARK(BM_PairJoinToAddress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(5)
    ->ReportAggregatesOnly(true);

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

template <class F>
auto in_ns(const std::string& ns, F f) {
  return std::async(std::launch::async, [ns, f]() mutable {
    platform::UniqueFd fd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::setns(fd.get(), CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
    return f();
  }).get();
}

void BM_RendezvousTimeToFind(benchmark::State& state) {
  const std::string tag = std::to_string(::getpid());
  const std::string a = "kbpA" + tag, b = "kbpB" + tag, va = "qa" + tag, vb = "qb" + tag;
  const bool ready = sh("ip netns add " + a) && sh("ip netns add " + b) &&
                     sh("ip link add " + va + " type veth peer name " + vb) && sh("ip link set " + va + " netns " + a) &&
                     sh("ip link set " + vb + " netns " + b) && sh("ip -n " + a + " addr add 10.81.0.1/24 dev " + va) &&
                     sh("ip -n " + b + " addr add 10.81.0.2/24 dev " + vb) && sh("ip -n " + a + " link set " + va + " up") &&
                     sh("ip -n " + b + " link set " + vb + " up");
  if (ready) {
    pairing::MeetBindSettings bind{net::RelaySetting::disabled(), net::BindMode::default_mode(), false, {}, {}};
    bind.env.gate.env = [](const char*) { return false; };
    bind.log_line = [](std::string_view) {};
    const proto::PeerAddr snapshot{proto::PeerNodeId{proto::generate_signing_key().verifying_key().bytes()}, {}};
    std::uint64_t step = 5000;
    for (auto _ : state) {
      state.PauseTiming();
      // A fresh meet id and a fresh prober each round: nothing cached.
      ++step;
      auto task = in_ns(a, [&] { return pairing::MeetEndpointTask::start(bind, "home", step, snapshot); });
      auto prober = in_ns(b, [] {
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
      auto found = in_ns(b, [&] { return pairing::meet_rendezvous(prober, "home", step, 7s); });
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
  sh("ip netns del " + a);
  sh("ip netns del " + b);
}
BENCHMARK(BM_RendezvousTimeToFind)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
