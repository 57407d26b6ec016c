// How long N machines take to settle a context branch of which every one
// edited the same 2,000 files under one route header: each pull files the
// other texts as conflict copies, and the ends pull each other round after
// round (bundle, fetch, merge, as the brain does) until no end has anything
// new to take. Two and three machines; the time is the whole settling, and
// the counters say how many rounds and merges it took and how many copies
// each end holds at the end. KYT_SETTLE_FILES sets another file count.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "bench/bench_exit_steps.h"
#include "bench/bench_must.h"
#include "kyt-context/commit_machine.h"
#include "kyt-context/context_conflicts.h"
#include "kyt-context/context_store.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/git_runner.h"
#include "kyt-context/sync_bundle.h"
#include "kyt-context/sync_merge.h"
#include "kyt-context/worktree_restore.h"

namespace {

using namespace kyt;
namespace fs = std::filesystem;
using bench::must;

constexpr std::chrono::milliseconds kSetupLimit{600000};
constexpr std::string_view kHeader =
    "<!-- kyt:source=llm kyt:routed_at_ms=1700000000000 kyt:node=n1 kyt:vector=n1:5 -->\n";

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

int file_count() {
  const char* v = std::getenv("KYT_SETTLE_FILES");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 2000;
}

std::string tip_of(const context::ContextStore& s) {
  auto t = context::git_branch_tip(s, "a-bench");
  must(t, "tip");
  return t->value_or("");
}

// Pulls `from`'s branch into `to`: true when a new tip came and was merged.
bool pull(const context::ContextStore& to, const context::ContextStore& from, const fs::path& bundle,
          std::size_t& merges) {
  fs::remove(bundle);
  const std::string have = tip_of(to);
  const std::vector<context::SyncWant> wants{{"a-bench", have.empty() ? std::nullopt : std::optional(have)}};
  auto made = context::create_sync_bundle(from, bundle, wants);
  must(made, "bundle");
  if (made->empty()) return false;
  auto tips = context::fetch_sync_bundle(to, bundle);
  must(tips && tips->count("a-bench"), "fetch");
  auto report = context::sync_merge(to, "a-bench", tips->at("a-bench"));
  must(report, "merge");
  ++merges;
  return tip_of(to) != have;
}

void BM_ContextSettle(benchmark::State& state) {
  const int ends = static_cast<int>(state.range(0));
  const int n = file_count();
  for (auto _ : state) {
    state.PauseTiming();
    char tmpl[] = "/tmp/kyt-settlebench-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    bench::ExitStep removal = bench::scoped_removal(dir);
    std::vector<context::ContextStore> stores;
    for (int e = 0; e < ends; ++e) {
      auto s = context::ContextStore::open(dir / fmt::format("n{}", e) / "tracked");
      must(s.has_value(), "open");
      stores.push_back(*s);
    }
    const fs::path a_wt = context::ensure_live_context(stores[0], "bench").value().parent_path();
    for (int i = 0; i < n; ++i) write(a_wt / fmt::format("f{:05}.md", i), std::string(kHeader) + "base\n");
    must(store::run_git({"add", "--", "."}, a_wt, std::nullopt, kSetupLimit).has_value(), "base add");
    must(context::commit_agent_context(stores[0], "bench", "base"), "base commit");
    std::size_t merges = 0;
    const fs::path bundle = dir / "x.bundle";
    for (int e = 1; e < ends; ++e) pull(stores[e], stores[0], bundle, merges);
    for (int e = 0; e < ends; ++e) {
      const fs::path wt = stores[e].root / "agents" / "bench";
      for (int i = 0; i < n; ++i)
        write(wt / fmt::format("f{:05}.md", i), fmt::format("{}edited on end {}, file {}\n", kHeader, e, i));
      must(context::commit_agent_context(stores[e], "bench", "edits"), "edit commit");
    }
    merges = 0;
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    for (bool moved = true; moved && rounds < 20; ++rounds) {
      moved = false;
      for (int to = 0; to < ends; ++to)
        for (int from = 0; from < ends; ++from)
          if (to != from) moved = pull(stores[to], stores[from], bundle, merges) || moved;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.PauseTiming();
    for (int e = 1; e < ends; ++e) must(tip_of(stores[e]) == tip_of(stores[0]), "one tip on every end");
    auto copies = context::list_conflicts(stores[0], stores[0].root / "agents" / "bench", std::nullopt);
    must(copies, "list copies");
    state.counters["rounds"] = rounds;
    state.counters["merges"] = static_cast<double>(merges);
    state.counters["copies"] = static_cast<double>(copies->size());
    state.counters["settle_s"] = seconds;
    state.ResumeTiming();
  }
}

// The restore check a commit or a merge makes of the 2,000-file tree
// (restored_in_place): arg 0 a tree left as committed, 1 one file a person
// edited, 2 every file put back to an earlier text by a copy with new
// times (cp -r) over another machine's texts. One listing of the tree and,
// when anything changed, one walk of the history.
void BM_RestoreCheck(benchmark::State& state) {
  const int n = file_count();
  char tmpl[] = "/tmp/kyt-restorebench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  bench::ExitStep removal = bench::scoped_removal(dir);
  auto s = context::ContextStore::open(dir / "tracked");
  must(s.has_value(), "open");
  const fs::path wt = context::ensure_live_context(*s, "bench").value().parent_path();
  for (int i = 0; i < n; ++i) write(wt / fmt::format("f{:05}.md", i), std::string(kHeader) + "base\n");
  // Another machine's texts, then its edit of every file on top.
  auto own = context::machine_tag(*s);
  must(own.has_value(), "tag");
  write(s->seed / "kyt-machine", std::string(32, 'e') + "\n");
  must(store::run_git({"add", "--", "."}, wt, std::nullopt, kSetupLimit).has_value(), "base add");
  must(context::commit_agent_context(*s, "bench", "base"), "base commit");
  for (int i = 0; i < n; ++i) write(wt / fmt::format("f{:05}.md", i), std::string(kHeader) + "edited elsewhere\n");
  must(context::commit_agent_context(*s, "bench", "elsewhere"), "other commit");
  write(s->seed / "kyt-machine", *own + "\n");
  if (state.range(0) == 1) write(wt / "f00000.md", std::string(kHeader) + "a person's edit\n");
  if (state.range(0) == 2)
    for (int i = 0; i < n; ++i) write(wt / fmt::format("f{:05}.md", i), std::string(kHeader) + "base\n");
  bool restored = false;
  for (auto _ : state) {
    auto found = context::restored_in_place(*s, "a-bench", wt);
    must(found.has_value(), "check");
    restored = found->restored;
  }
  must(restored == (state.range(0) == 2), "the check's answer");
}

BENCHMARK(BM_RestoreCheck)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ContextSettle)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
