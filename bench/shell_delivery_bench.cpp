// Typing spool messages into a hosted shell's standard input: 1,000 queued
// lines delivered into a broker session running `cat` (one acknowledged
// input per line), beside `tmux send-keys` of the same lines, one command
// per line, into a tmux pane running `cat`. Items per second are lines.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "bench/bench_broker.h"
#include "bench/bench_data_home.h"
#include "kyt-broker/broker_state.h"
#include "kyt-delivery/shell_delivery.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-platform/child_process.h"
#include "kyt-store/spool.h"

namespace {

using namespace kyt;

constexpr int kLines = 1000;

std::string line_text(int i) { return fmt::format("{:064x} <EVENT type=\"shell_text\" from=\"own\">line {}</EVENT>", i, i); }

struct World {
  std::filesystem::path root;
  std::shared_ptr<daemon::BrokerState> broker;
  std::optional<daemon::BrokerClient> host;  // keeps the session's controller
  std::filesystem::path folder;
};

using kyt::bench::make_bench_data_home;

World& world() {
  static World* w = [] {
    auto* out = new World;
    out->root = make_bench_data_home();
    out->broker = kyt::bench::start_bench_broker(out->root, "kyt-bench-shell-broker.sock");
    auto client = daemon::BrokerClient::connect(out->broker->socket_name);
    if (!client) std::abort();
    proto::SpawnReq req;
    req.program = "cat";
    req.rows = 24;
    req.cols = 512;
    req.endpoint = "own/shells/sh";
    if (!client->spawn(req)) std::abort();
    out->host.emplace(std::move(*client));
    out->folder = out->root / "ulk" / "own" / "shells" / "sh";
    std::filesystem::create_directories(out->folder);
    return out;
  }();
  return *w;
}

void BM_DeliverToStdinShell(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kLines; ++i) {
      if (!store::Spool::enqueue_default(w.folder, "", line_text(i))) std::abort();
    }
    state.ResumeTiming();
    auto delivered = daemon::deliver_shell_spool(w.broker->socket_name, w.root / "ulk", "own", "sh");
    if (!delivered || *delivered != static_cast<std::uint64_t>(kLines)) {
      fmt::print(stderr, "deliver: {}\n", delivered ? std::to_string(*delivered) : delivered.error().message());
      std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_DeliverToStdinShell)->Unit(benchmark::kMillisecond)->UseRealTime();

int run_tmux(const std::vector<std::string>& args) {
  platform::SpawnSpec plan;
  plan.program = "tmux";
  plan.args = args;
  auto child = platform::ChildProcess::spawn(plan);
  if (!child) return -1;
  auto exit = child->wait();
  return exit && exit->code ? *exit->code : -1;
}

void BM_TmuxSendKeys(benchmark::State& state) {
  const std::string socket = fmt::format("kyt-bench-{}", ::getpid());
  // The server goes at the end, or when the program ends first; no command
  // reaches it after that.
  bench::CommandGate commands;
  const bench::ExitStep server([&commands, socket] {
    commands.close();
    (void)run_tmux({"-L", socket, "kill-server"});
    // The server leaves its socket behind.
    const char* dir = std::getenv("TMUX_TMPDIR");
    std::error_code ec;
    std::filesystem::remove(fmt::format("{}/tmux-{}/{}", dir && *dir ? dir : "/tmp", ::getuid(), socket), ec);
  });
  const auto tmux = [&commands](const std::vector<std::string>& args) {
    int status = -1;
    (void)commands.pass([&] { status = run_tmux(args); });
    return status;
  };
  if (tmux({"-L", socket, "new-session", "-d", "-s", "b", "-x", "512", "-y", "24", "cat"}) != 0) {
    state.SkipWithError("tmux cannot start a session");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kLines; ++i) {
      if (tmux({"-L", socket, "send-keys", "-t", "b", line_text(i), "Enter"}) != 0) {
        state.SkipWithError("tmux send-keys failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_TmuxSendKeys)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
