// The serving half of a message from another node: a real broker with a QUIC
// network host on loopback, the brain's stream dispatcher, and an agent
// listening on this node. Each iteration opens a stream to the node itself,
// writes one message and waits for the "delivered" reply: the time the
// dispatcher's poll, the peek, the feed, the listener frame and the reply
// take together. The argument is the poll period in milliseconds; the
// difference between 100 and 1 is the poll's share.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "bench/bench_data_home.h"
#include "bench/bench_exit_steps.h"
#include "kyt-brain/stream_dispatcher.h"
#include "kyt-broker/broker_state.h"
#include "kyt-delivery/agent_listener.h"
#include "kyt-nethost/net_host_quic.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"

namespace {

using namespace kyt;
using namespace std::chrono_literals;

// A private data home and runtime folder for the whole program, removed when
// it ends.
void enter_private_home() { bench::enter_bench_data_home_once(); }

std::shared_ptr<daemon::QuicNetHost> loopback_host() {
  daemon::NetHostOptions o;
  o.relay = net::RelaySetting::disabled();
  o.bind_mode = net::BindMode::loopback();
  o.no_local_discovery = true;
  return *daemon::run_broker_net(proto::generate_signing_key(), std::move(o));
}

void BM_MessageToListeningAgent(benchmark::State& state) {
  enter_private_home();
  static std::atomic<int> round{0};
  const std::string socket = "kyt-wan-bench-" + std::to_string(::getpid()) + "-" + std::to_string(round++) + ".sock";
  auto host = loopback_host();
  auto broker = daemon::start_broker(socket, store::data_home() / "effects.log", host, 4096);
  if (!broker) {
    state.SkipWithError("broker did not start");
    return;
  }
  std::thread(daemon::broker_accept_loop, *broker).detach();

  const std::string agent = "bench-agent";
  std::filesystem::create_directories(store::perch_dir(agent));
  (void)store::write_info_json(store::perch_dir(agent), store::InfoJson::new_record(agent, "0", 1, "s", "agent"));
  auto listener = daemon::AgentListener::bind(agent, 20, store::ulkery_dir());
  if (!listener) {
    state.SkipWithError("listener did not bind");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread ears([&] {
    while (!stop.load()) {
      if (auto frame = listener->accept_one_frame()) frame->acknowledge();
    }
  });

  brain::DispatcherSetup setup;
  setup.broker_socket = socket;
  setup.paths = brain::BrainPaths::of_data_home();
  const std::string own = host->node_endpoint_id();
  setup.serve = std::make_shared<const brain::ServeSetup>(brain::ServeSetup{
      brain::brain_stream_services(socket), [own](std::string_view peer) { return brain::peer_may_open_streams(peer, own); }});
  setup.poll = std::chrono::milliseconds(state.range(0));
  std::stop_source stop_dispatcher;
  std::thread dispatcher([&] { (void)brain::dispatch_incoming_streams(setup, stop_dispatcher.get_token()); });

  auto client = daemon::BrokerClient::connect_with_reader(socket, 30s);
  auto conn = client->net_dial_loopback();
  std::vector<double> ms;
  std::uint64_t n = 0;
  bool failed = false;
  for (auto _ : state) {
    const std::string line = R"({"target":")" + agent + R"(","from":"bench","body":"ping","op_id":"b)" +
                             std::to_string(round.load()) + "-" + std::to_string(n++) + "\"}\n";
    const auto t0 = std::chrono::steady_clock::now();
    auto opened = client->net_stream_open(conn->conn_id);
    if (!opened) {
      failed = true;
      break;
    }
    const std::uint64_t id = opened->stream_id;
    (void)client->net_stream_send(id, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()),
                                  std::nullopt, true);
    (void)client->net_stream_subscribe(id, 0);
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
      auto event = client->read_event(std::chrono::steady_clock::now() + 30s);
      if (!event) break;
      if (auto* data = std::get_if<daemon::StreamDataFrame>(&*event); data && data->stream_id == id)
        answer.append(data->data.begin(), data->data.end());
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (answer != "{\"outcome\":\"delivered\"}\n") {
      failed = true;
      break;
    }
  }
  stop = true;
  stop_dispatcher.request_stop();
  dispatcher.join();
  ears.join();
  if (failed || ms.empty()) {
    state.SkipWithError("a message was not delivered");
    return;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_MessageToListeningAgent)->Arg(100)->Arg(1)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
