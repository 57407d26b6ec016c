// A peer's 200-row registry batch merged into a subnet of 10,000 rows (50
// nodes with 200 endpoints each), snapshot and heard.meta written after
// each batch as the registry feed does. Each iteration is one batch; the
// senders take turns and every batch replaces the sender's rows with a
// newer epoch.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_exit_steps.h"
#include "kyt-delivery/registry_host.h"
#include "kyt-json/json_codec.h"
#include "kyt-proto/subnet_registry.h"

namespace {

using kyt::daemon::RegistryHost;

void BM_MergeBatchIntoFullSubnet(benchmark::State& state) {
  char templ[] = "/tmp/kyt-registry-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(templ);
  const kyt::bench::ExitStep removal = kyt::bench::scoped_removal(dir);  // at the end, or when the program ends first
  RegistryHost host(RegistryHost::Setup{.node_id = std::string(64, 'f'),
                                        .registry_dir = dir / "registry",
                                        .epoch_file = dir / "epoch",
                                        .node_label = "bench",
                                        .machine_id = "m",
                                        .now_ms = {},
                                        .emit = [](std::string_view) {}});
  kyt::daemon::TrustView trust;
  trust.subnets = {"lab"};
  std::vector<std::string> nodes;
  for (int n = 0; n < 50; ++n) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", n + 1);
    nodes.emplace_back(hex);
    trust.roster.upsert_member("lab", nodes.back(), "", "", std::nullopt, "", 1);
  }
  auto batch_of = [&](int n, std::uint64_t epoch) {
    std::vector<kyt::wire::RegistryUpdate> batch;
    for (int i = 0; i < 200; ++i) {
      kyt::proto::Instance row;
      row.node = nodes[n];
      row.epoch = epoch;
      row.node_label = "node-" + std::to_string(n);
      row.machine_id = std::string(64, '7');
      batch.push_back({"lab", "ep-" + std::to_string(n) + "-" + std::to_string(i), row});
    }
    return batch;
  };
  std::vector<std::vector<kyt::wire::RegistryUpdate>> batches;
  for (int n = 0; n < 50; ++n) {
    batches.push_back(batch_of(n, 1));
    host.merge_updates(nodes[n], batches.back(), trust);
  }
  std::uint64_t epoch = 2;
  int turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& rec : batches[turn]) rec.instance.epoch = epoch;
    state.ResumeTiming();
    benchmark::DoNotOptimize(host.merge_updates(nodes[turn], batches[turn], trust));
    if (++turn == 50) {
      turn = 0;
      ++epoch;
    }
  }
}
BENCHMARK(BM_MergeBatchIntoFullSubnet)->Unit(benchmark::kMillisecond);

// The snapshot text alone, for the same 10,000 rows: through a value tree
// (how the record kit wrote before) and straight from the rows (now).
kyt::proto::SubnetRegistry full_subnet() {
  kyt::proto::SubnetRegistry reg;
  for (int n = 0; n < 50; ++n) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", n + 1);
    for (int i = 0; i < 200; ++i) {
      kyt::proto::Instance row;
      row.node = hex;
      row.epoch = 7;
      row.node_label = "node-" + std::to_string(n);
      row.machine_id = std::string(64, '7');
      reg.by_id["ep-" + std::to_string(n) + "-" + std::to_string(i)].push_back(row);
    }
    reg.node_labels[hex] = {"node-" + std::to_string(n), 3};
  }
  return reg;
}

void BM_SnapshotTextViaValueTree(benchmark::State& state) {
  const kyt::proto::SubnetRegistry reg = full_subnet();
  for (auto _ : state) benchmark::DoNotOptimize(kyt::json::to_string_pretty(kyt::json::to_value(reg)));
}
BENCHMARK(BM_SnapshotTextViaValueTree)->Unit(benchmark::kMillisecond);

void BM_SnapshotTextDirect(benchmark::State& state) {
  const kyt::proto::SubnetRegistry reg = full_subnet();
  for (auto _ : state) benchmark::DoNotOptimize(kyt::proto::subnet_registry_text(reg));
}
BENCHMARK(BM_SnapshotTextDirect)->Unit(benchmark::kMillisecond);

}  // namespace
