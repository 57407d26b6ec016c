// Psyche costs. Drop to commit: one commune drop with a live and a project
// section applied (two routed writes, two commits) against plain git adding
// and committing the same two files in two repositories. Idle agents: the
// brain's CPU with 100 online live agents whose psyche pulses at the
// default period and finds nothing to do, over 60 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/bench_data_home.h"
#include "kyt-brain/psyche_hosts.h"
#include "kyt-brain/psyche_turn.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-psyche/drop_files.h"
#include "kyt-runtime/manifest_validate.h"
#include "kyt-store/data_home_paths.h"

namespace {

using namespace kyt;
namespace fs = std::filesystem;

void must(bool ok, std::string_view what) {
  if (!ok) {
    fmt::print(stderr, "psyche_bench: {} failed\n", what);
    std::abort();
  }
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A data home of its own for the whole run.
const fs::path& home() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/kyt-psychebench-XXXXXX";
    fs::path d = ::mkdtemp(tmpl);
    bench::remove_at_exit(d);
    ::setenv("KYT_HOME", (d / "home").c_str(), 1);
    ::setenv("KYT_NTP_SERVER", "off", 1);
    return d;
  }();
  return dir;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

void BM_DropToCommit(benchmark::State& state) {
  const fs::path drops = home() / "drops";
  static int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++n;
    write(drops / "bench-commune.md", fmt::format("<live-context>live facts {}</live-context>\n"
                                                  "<project-context>project facts {}</project-context>\n",
                                                  n, n));
    state.ResumeTiming();
    auto r = psyche::consume_drop_files(drops, "bench", "benchproj", now_ms(), 0);
    must(r && r->size() == 1 && (*r)[0].writes.size() == 2, "drop");
  }
}
BENCHMARK(BM_DropToCommit)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_GitAddCommit(benchmark::State& state) {
  const fs::path a = home() / "plain-a";
  const fs::path b = home() / "plain-b";
  for (const fs::path& repo : {a, b}) {
    if (fs::exists(repo / ".git")) continue;
    fs::create_directories(repo);
    must(context::git_strict({"init", "-q", repo.string()}).has_value(), "init");
  }
  const std::vector<std::string> who{"-c", "user.name=bench", "-c", "user.email=bench@localhost"};
  static int n = 0;
  for (auto _ : state) {
    ++n;
    for (const auto& [repo, text] : {std::pair{a, fmt::format("live facts {}\n", n)},
                                     std::pair{b, fmt::format("project facts {}\n", n)}}) {
      write(repo / "context.md", text);
      must(context::git_strict({"add", "--", "context.md"}, repo).has_value(), "add");
      std::vector<std::string> commit = who;
      commit.insert(commit.end(), {"commit", "-q", "-m", "bench"});
      auto done = context::git_strict(commit, repo);
      if (!done) fmt::print(stderr, "psyche_bench: {}\n", done.error().message());
      must(done.has_value(), "commit");
    }
  }
}
BENCHMARK(BM_GitAddCommit)->Unit(benchmark::kMillisecond)->MinTime(3);

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One pulse of an idle agent: rest bookkeeping, an empty drop folder and no
// marker.
void BM_IdleTurn(benchmark::State& state) {
  const fs::path drops = home() / "turn-drops";
  fs::create_directories(drops);
  auto manifest = runtime::parse_manifest(
      "[adapter]\nname = \"idle\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n[session]\ncommune_dir = \"" +
      drops.string() + "\"\n[session.psyche_init]\ncommand = \"true\"\n");
  must(manifest.has_value(), "manifest");
  write(store::perch_dir("turn") / "info.json",
        fmt::format(R"({{"id":"turn","started":"1","pid":0,"session_id":"s","state":"live_agent",)"
                    R"("status":"online","adapter":"idle","cwd":"{}"}})",
                    home().string()));
  const auto host = psyche::build_psyche_host(*manifest, "turn", store::DaemonConfig{}, std::nullopt);
  for (auto _ : state) {
    auto r = brain::run_psyche_turn(*host, "s");
    must(r.has_value(), "turn");
  }
}
BENCHMARK(BM_IdleTurn)->Unit(benchmark::kMicrosecond);

void BM_IdleLiveAgentsCpu(benchmark::State& state) {
  const int agents = static_cast<int>(state.range(0));
  const fs::path drops = home() / "idle-drops";
  fs::create_directories(drops);
  auto manifest = runtime::parse_manifest(
      "[adapter]\nname = \"idle\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n[session]\ncommune_dir = \"" +
      drops.string() + "\"\n[session.psyche_init]\ncommand = \"true\"\n[session.psyche_resume]\ncommand = \"true\"\n");
  must(manifest.has_value(), "manifest");
  runtime::AdapterRecord record;
  record.name = "idle";
  record.active = true;
  const std::vector<runtime::LoadedAdapter> adapters{{record, *manifest}};
  for (int i = 0; i < agents; ++i) {
    const std::string id = fmt::format("idle{:03}", i);
    write(store::perch_dir(id) / "info.json",
          fmt::format(R"({{"id":"{}","started":"1","pid":0,"session_id":"s{}","state":"live_agent",)"
                      R"("status":"online","adapter":"idle","cwd":"{}"}})",
                      id, i, home().string()));
  }
  const store::DaemonConfig settings;  // the default pulse period
  for (auto _ : state) {
    brain::PsycheHostTable table;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      brain::wake_psyche_hosts(table, adapters, home() / "adapters", settings, proto::BrainStartReason::Cold);
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_pct_of_one_core"] = 100.0 * (cpu_seconds() - cpu_start) / wall;
    state.counters["pulse_threads"] = static_cast<double>(table.ids().size());
  }
}
BENCHMARK(BM_IdleLiveAgentsCpu)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
