// Senders that write one frame and close at once, without waiting for the
// ack, while the listener's owner is late: each round, 20 such senders go
// while the owner sleeps for the argument's milliseconds (printing, a full
// pipe), then the owner takes what came. `refused` counts frames whose
// sender could not be named (it should stay 0: the accept thread names each
// sender as its connection comes); `shown` the frames taken. Run it under
// `taskset -c 0,1` with other work on those cores to see how loaded a
// machine may be.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "bench/bench_data_home.h"
#include "bench/bench_exit_steps.h"
#include "kyt-delivery/agent_frame.h"
#include "kyt-delivery/agent_listener.h"
#include "kyt-platform/tcp_client.h"
#include "kyt-store/data_home_paths.h"

namespace {

using namespace kyt;
using namespace std::chrono_literals;

void enter_private_home() { bench::enter_bench_data_home_once(); }

void BM_SendersClosingWhileTheListenerIsLate(benchmark::State& state) {
  enter_private_home();
  constexpr int kSenders = 20;
  auto listener = daemon::AgentListener::bind("close-bench", 20, store::ulkery_dir());
  if (!listener) {
    state.SkipWithError("listener did not bind");
    return;
  }
  std::int64_t refused = 0, shown = 0, sent = 0;
  listener->set_refusal_note([&](std::string_view) { ++refused; });
  const auto late = std::chrono::milliseconds(state.range(0));
  for (auto _ : state) {
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i)
      senders.emplace_back([&] {
        auto conn = platform::connect_tcp(listener->address(), 2s);
        if (conn) (void)daemon::write_agent_frame(conn->stream.fd(), "scout", "gone at once");
      });
    for (auto& t : senders) t.join();
    sent += kSenders;
    std::this_thread::sleep_for(late);
    const std::int64_t before = shown + refused;
    for (int i = 0; i < 200 && shown + refused - before < kSenders; ++i)
      if (auto frame = listener->accept_one_frame()) {
        frame->acknowledge();
        ++shown;
      }
  }
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["shown"] = static_cast<double>(shown);
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_SendersClosingWhileTheListenerIsLate)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
