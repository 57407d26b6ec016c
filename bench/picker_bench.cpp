// The endpoint picker with 10,000 registry entries: start to the first full
// frame (data loaded from a temporary data home, model built, screen drawn
// and encoded) and one filter keystroke (filter, draw, diff). Beside them,
// in the same run: `grep -i` over the same ids, and one full frame written
// raw to a pseudo-terminal. Peak RSS is reported as a counter.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_exit_steps.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-json/json_codec.h"
#include "kyt-picker/picker_model.h"
#include "kyt-picker/picker_view.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-term/cell_buffer.h"
#include "kyt/picker/data.h"

namespace {

namespace fs = std::filesystem;
using namespace kyt;

constexpr int kEntries = 10000;

// A data home with one subnet whose snapshot lists kEntries endpoints over
// 50 nodes, and a file of their ids for grep.
struct World {
  fs::path root;
  World() {
    char tmpl[] = "/tmp/picker-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    removal = bench::scoped_removal(root);
    ::setenv("KYT_HOME", (root / "home").c_str(), 1);
    store::SubnetStore subnets;
    (void)subnets.create("lab");
    (void)subnets.save();
    proto::SubnetRegistry registry;
    std::ofstream ids(root / "ids.txt");
    for (int i = 0; i < kEntries; ++i) {
      proto::Instance in;
      in.node = std::string(63, 'a') + static_cast<char>('a' + i % 26);
      in.node[0] = static_cast<char>('a' + (i / 26) % 2);
      in.status = i % 3 == 0 ? proto::InstanceStatus::Suspended : proto::InstanceStatus::Active;
      in.adapter = "claude";
      in.resources = "Agent number " + std::to_string(i) + " of the benchmark fleet.";
      const std::string id = "agent-" + std::to_string(i) + (i % 7 == 0 ? "-builder" : "-scout");
      registry.by_id[id] = {in};
      ids << id << "\n";
    }
    fs::create_directories(store::registry_snapshot_dir());
    std::ofstream(store::registry_snapshot_dir() / "lab.json") << json::to_string(registry);
  }
  bench::ExitStep removal;  // of `root`, with the object or when the program ends first
};

World& world() {
  static World w;
  return w;
}

cli::PickerModel loaded_model() {
  const store::ProjectIdentity project = cli::current_project();
  auto model = cli::PickerModel::make(project.key, project.name, "box", "/tmp", cli::load_adapter_choices().value(),
                                      cli::load_picker_endpoints(), cli::home_subnet_choices(project.key),
                                      std::nullopt, std::nullopt);
  model.category = cli::ListCategory::Subnets;
  return model;
}

void report_rss(benchmark::State& state) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

void BM_StartToFirstFrame(benchmark::State& state) {
  world();
  for (auto _ : state) {
    cli::PickerModel model = loaded_model();
    term::CellBuffer frame(100, 30);
    cli::render_picker(frame, model);
    benchmark::DoNotOptimize(term::frame_full(frame));
  }
  report_rss(state);
}
BENCHMARK(BM_StartToFirstFrame)->Unit(benchmark::kMillisecond);

// The part of the start that reads the data home.
void BM_LoadEntries(benchmark::State& state) {
  world();
  for (auto _ : state) benchmark::DoNotOptimize(cli::load_picker_endpoints());
}
BENCHMARK(BM_LoadEntries)->Unit(benchmark::kMillisecond);

void BM_FilterKeystroke(benchmark::State& state) {
  world();
  cli::PickerModel model = loaded_model();
  term::CellBuffer previous(100, 30);
  cli::render_picker(previous, model);
  const std::u32string typed = U"bld9";
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == typed.size()) {
      model.filter.clear();
      i = 0;
    }
    model.push_filter_char(typed[i++]);
    term::CellBuffer frame(100, 30);
    cli::render_picker(frame, model);
    benchmark::DoNotOptimize(term::frame_diff(previous, frame));
    previous = std::move(frame);
  }
  report_rss(state);
}
BENCHMARK(BM_FilterKeystroke)->Unit(benchmark::kMillisecond);

// Baseline: grep -i over the same ids (one process per iteration).
void BM_GrepBaseline(benchmark::State& state) {
  const std::string cmd = "grep -i bld9 '" + (world().root / "ids.txt").string() + "' >/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}
BENCHMARK(BM_GrepBaseline)->Unit(benchmark::kMillisecond);

// Baseline: one full frame written raw to a pseudo-terminal (and drained).
void BM_RawFrameToPty(benchmark::State& state) {
  world();
  cli::PickerModel model = loaded_model();
  term::CellBuffer frame(100, 30);
  cli::render_picker(frame, model);
  const std::string bytes = term::frame_full(frame);
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("openpty failed");
    return;
  }
  std::thread drain([&] {
    char buf[65536];
    while (::read(master, buf, sizeof buf) > 0) {
    }
  });
  for (auto _ : state) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(slave, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(slave);
  drain.join();
  ::close(master);
  state.counters["frame_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_RawFrameToPty)->Unit(benchmark::kMillisecond);

}  // namespace
