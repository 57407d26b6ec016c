// One sync round of a store of many agents from node A to node B: A bundles
// every agent's branch for B, B fetches the bundle and merges each branch
// (each agent edited one file on A since the last round), against the same
// round for one agent. With 50 agents, none is broken, or one is: on B
// (its work tree folder made a link, refused each round), or on A (a file
// of its newest commit lost from A's store, so its branch cannot be
// packed). The counters give a round's cost per agent, the bundle's cost,
// and the broken agent's own merge against a healthy one's: a broken agent
// should cost no more than a healthy one.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "bench/bench_exit_steps.h"
#include "bench/bench_must.h"
#include "kyt-context/context_store.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/git_runner.h"
#include "kyt-context/sync_bundle.h"
#include "kyt-context/sync_merge.h"

namespace {

using namespace kyt;
namespace fs = std::filesystem;
using bench::must;
using Clock = std::chrono::steady_clock;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string agent(int i) { return fmt::format("agent{:02}", i); }

enum Broken { kNone = 0, kFolderOnB = 1, kObjectOnA = 2 };

// A and B sharing `n` agent branches, the last one broken as `broken` says.
struct Store {
  fs::path dir;
  context::ContextStore a, b;
  int n = 0;
  int round = 0;
  std::size_t bundled = 0;  // branches the last round's bundle held
  bench::ExitStep removal;

  Store(int agents, Broken broken) : n(agents) {
    char tmpl[] = "/tmp/kyt-roundbench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    removal = bench::scoped_removal(dir);
    auto sa = context::ContextStore::open(dir / "a" / "tracked");
    auto sb = context::ContextStore::open(dir / "b" / "tracked");
    must(sa && sb, "open");
    a = *sa;
    b = *sb;
    edit_all();
    sync_round(nullptr, nullptr);
    if (broken == kFolderOnB) {
      const fs::path tree = context::agent_worktree(b.root, agent(n - 1));
      fs::rename(tree, dir / "moved-away");
      fs::create_directory_symlink(dir / "elsewhere", tree);
    }
    if (broken == kObjectOnA) {
      // Written, committed and removed again (a commit re-hashing the
      // file would write its object back), then its object lost.
      const fs::path tree = context::agent_worktree(a.root, agent(n - 1));
      write(tree / "lost.md", "a text whose object A loses\n");
      must(context::commit_agent_context(a, agent(n - 1), "lost"), "lost commit");
      auto id = context::git_strict({"hash-object", "lost.md"}, tree);
      must(id, "hash");
      fs::remove(tree / "lost.md");
      must(context::commit_agent_context(a, agent(n - 1), "lost removed"), "removal commit");
      const std::string hex = store::git_stdout_text(*id);
      must(fs::remove(a.seed / "objects" / hex.substr(0, 2) / hex.substr(2)), "lose the object");
    }
  }
  std::vector<context::SyncWant> wants() const {
    std::vector<context::SyncWant> out;
    for (int i = 0; i < n; ++i) {
      const std::string branch = context::agent_branch(agent(i));
      auto tip = context::git_branch_tip(b, branch);
      out.push_back({branch, tip && *tip ? std::optional(**tip) : std::nullopt});
    }
    return out;
  }
  // Each agent's role changed on A and committed.
  void edit_all() {
    ++round;
    for (int i = 0; i < n; ++i) {
      auto role = context::ensure_live_role(a, agent(i));
      must(role, "role");
      write(*role, fmt::format("role of {}, round {}\n", agent(i), round));
      must(context::commit_agent_context(a, agent(i), "role"), "commit");
    }
  }
  // Bundle, fetch and merge of every branch; the merge times of healthy
  // and broken agents added to the sums given.
  void sync_round(double* healthy_s, double* broken_s, double* bundle_s = nullptr) {
    const fs::path bundle = dir / "round.bundle";
    fs::remove(bundle);
    const Clock::time_point bundling = Clock::now();
    auto included = context::create_sync_bundle(a, bundle, wants());
    must(included, "bundle");
    bundled = included->size();
    if (bundle_s) *bundle_s += std::chrono::duration<double>(Clock::now() - bundling).count();
    auto tips = context::fetch_sync_bundle(b, bundle);
    must(tips, "fetch");
    for (const auto& [branch, tip] : *tips) {
      const Clock::time_point start = Clock::now();
      auto merged = context::sync_merge(b, branch, tip);
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      if (merged) {
        if (healthy_s) *healthy_s += took;
      } else if (broken_s) {
        *broken_s += took;
      }
    }
  }
};

void BM_ContextRound(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto kind = static_cast<Broken>(state.range(1));
  const bool broken = kind != kNone;
  static std::map<std::pair<int, Broken>, std::unique_ptr<Store>> stores;
  auto& s = stores[{n, kind}];
  if (!s) s = std::make_unique<Store>(n, kind);
  double healthy = 0, broken_s = 0, bundle_s = 0, total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s->edit_all();
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    s->sync_round(&healthy, &broken_s, &bundle_s);
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double rounds = static_cast<double>(state.iterations());
  const int healthy_agents = broken ? n - 1 : n;
  state.counters["per_agent_ms"] = 1000 * total / rounds / n;
  state.counters["bundled"] = static_cast<double>(s->bundled);
  state.counters["bundle_ms"] = 1000 * bundle_s / rounds;
  state.counters["healthy_merge_ms"] = 1000 * healthy / rounds / healthy_agents;
  if (kind == kFolderOnB) state.counters["broken_merge_ms"] = 1000 * broken_s / rounds;
}

BENCHMARK(BM_ContextRound)
    ->Args({1, kNone})
    ->Args({50, kNone})
    ->Args({50, kFolderOnB})
    ->Args({50, kObjectOnA})
    ->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
