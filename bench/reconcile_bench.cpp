// One live-host reconcile pass over 200 perches against an in-process
// broker, beside its floor in the same run: listing the perch tree and
// reading every info.json once.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "bench/bench_broker.h"
#include "bench/bench_data_home.h"
#include "kyt-brain/live_host_reconcile.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/perch_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace kyt;

constexpr int kPerches = 200;

struct World {
  fs::path root = bench::make_bench_data_home();
  std::shared_ptr<daemon::BrokerState> broker = bench::start_bench_broker(root, "kyt-reconcile-bench.sock");

  World() {
    // The kinds a node holds: hosted agents, resting and offline ones, shells
    // and ready agents; none of them needs a change, as on a settled node.
    for (int i = 0; i < kPerches; ++i) {
      const std::string id = fmt::format("ep{:03}", i);
      const char* kinds[] = {
          R"("state":"live_agent","status":"offline","rest_state":"dormant","adapter":"h")",
          R"("state":"live_agent","status":"offline","adapter":"h")",
          R"("state":"ready_agent","status":"online")",
          R"("state":"shell","status":"online")",
      };
      const fs::path perch = store::perch_dir(id);
      fs::create_directories(perch);
      std::ofstream(perch / "info.json") << fmt::format(
          R"({{"id":"{}","started":"1","pid":0,"session_id":"s{}",{}}})", id, i, kinds[i % 4]);
    }
  }
};

World& world() {
  static World w;
  return w;
}

void BM_ReadEveryPerch(benchmark::State& state) {
  const fs::path root = store::ulkery_dir();
  (void)world();
  for (auto _ : state) {
    std::size_t read = 0;
    const std::vector<std::string> names = store::list_perch_names(root).value();
    for (const std::string& id : names) read += store::read_info_json(root / id) ? 1 : 0;
    benchmark::DoNotOptimize(read);
  }
  state.counters["perches"] = kPerches;
}
BENCHMARK(BM_ReadEveryPerch)->Unit(benchmark::kMillisecond);

void BM_ReconcilePass(benchmark::State& state) {
  World& w = world();
  brain::ReconcileTarget target;
  target.broker_socket = w.broker->socket_name;
  std::size_t lines = 0;
  target.emit = [&](std::string_view) { ++lines; };
  brain::PsycheHostTable table;
  const store::DaemonConfig settings;
  for (auto _ : state) {
    brain::run_reconcile_pass(target, brain::ReconcileInputs::load(), table, settings,
                              proto::BrainStartReason::Cold);
  }
  state.counters["perches"] = kPerches;
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ReconcilePass)->Unit(benchmark::kMillisecond);

}  // namespace
