// One synchronisation of a context branch from node A to node B: A bundles
// the branch for B, B fetches the bundle and merges it (route vectors decide
// each file), against plain git doing the same exchange (bundle create,
// fetch, merge) on the same repositories. N files, 1% changed on each side
// (different files), so the merge applies A's changes with a merge commit.
// The 10,000-file case (a few iterations; its set-up alone commits and
// checks out 10,000 files twice) runs when KYT_BENCH_LARGE is set.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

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
#include "kyt-store/route_header.h"

namespace {

using namespace kyt;
namespace fs = std::filesystem;
using bench::must;

constexpr std::chrono::milliseconds kSetupLimit{600000};

std::string git_text(const std::vector<std::string>& args, const std::optional<fs::path>& cwd = std::nullopt) {
  auto out = context::git_strict(args, cwd);
  must(out, "git");
  return store::git_stdout_text(*out);
}

std::string doc(const store::RouteVector& vector, int i) {
  const store::RouteHeader h{store::RouteSource::Llm, 1, std::nullopt, vector};
  return fmt::format("{}\n# file {}\n\nSome context text that an agent keeps about its work, line {}.\n", h.render(), i,
                     i);
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Two nodes sharing branch a-bench of N files, then each changing 1%.
struct Pair {
  fs::path dir;
  context::ContextStore a, b;
  std::string b_tip;       // B's own commit: every iteration starts from it
  fs::path b_wt, plain_wt;  // B's context work tree; a plain work tree at the same commit

  explicit Pair(int n) {
    char tmpl[] = "/tmp/kyt-ctxbench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    removal = bench::scoped_removal(dir);
    auto sa = context::ContextStore::open(dir / "a" / "tracked");
    auto sb = context::ContextStore::open(dir / "b" / "tracked");
    must(sa && sb, "open");
    a = *sa;
    b = *sb;
    const fs::path a_wt = context::ensure_live_context(a, "bench").value().parent_path();
    for (int i = 0; i < n; ++i) write(a_wt / fmt::format("f{:05}.md", i), doc({{"a", 1}}, i));
    // Set-up steps on many files get more than the store's 30 s limit.
    must(store::run_git({"add", "--", "."}, a_wt, std::nullopt, kSetupLimit).has_value(), "base add");
    must(context::commit_agent_context(a, "bench", "base"), "base commit");
    const fs::path bundle = dir / "first.bundle";
    const std::vector<context::SyncWant> wants{{"a-bench", std::nullopt}};
    must(context::create_sync_bundle(a, bundle, wants), "first bundle");
    auto tips = context::fetch_sync_bundle(b, bundle);
    must(tips && tips->count("a-bench"), "first fetch");
    must(context::git_create_branch(b, "a-bench", tips->at("a-bench")), "first branch");
    b_wt = b.root / "agents" / "bench";
    fs::create_directories(b_wt.parent_path());
    must(store::run_git({"-C", b.seed.string(), "worktree", "add", "-q", b_wt.string(), "a-bench"}, std::nullopt,
                        std::nullopt, kSetupLimit)
             .has_value(),
         "first work tree");

    const int changed = std::max(1, n / 100);
    for (int i = 0; i < changed; ++i) write(a_wt / fmt::format("f{:05}.md", 2 * i), doc({{"a", 2}}, 2 * i));
    must(context::commit_agent_context(a, "bench", "a's edits"), "a commit");
    for (int i = 0; i < changed; ++i) write(b_wt / fmt::format("f{:05}.md", 2 * i + 1), doc({{"a", 1}, {"b", 1}}, 2 * i + 1));
    must(context::commit_agent_context(b, "bench", "b's edits"), "b commit");
    b_tip = git_text({"rev-parse", "HEAD"}, b_wt);
    plain_wt = dir / "plain";
    must(store::run_git({"-C", b.seed.string(), "worktree", "add", "-q", "-b", "plain", plain_wt.string(), b_tip},
                        std::nullopt, std::nullopt, kSetupLimit)
             .has_value(),
         "plain work tree");
  }
  bench::ExitStep removal;  // of `dir`, with the object or when the program ends first
};

Pair& pair(int n) {
  static std::map<int, std::unique_ptr<Pair>> pairs;
  auto& p = pairs[n];
  if (!p) p = std::make_unique<Pair>(n);
  return *p;
}

void BM_ContextSync(benchmark::State& state) {
  Pair& p = pair(static_cast<int>(state.range(0)));
  const fs::path bundle = p.dir / "sync.bundle";
  for (auto _ : state) {
    state.PauseTiming();
    git_text({"reset", "-q", "--hard", p.b_tip}, p.b_wt);
    fs::remove(bundle);
    state.ResumeTiming();
    const std::vector<context::SyncWant> wants{{"a-bench", p.b_tip}};
    must(context::create_sync_bundle(p.a, bundle, wants).has_value(), "bundle");
    auto tips = context::fetch_sync_bundle(p.b, bundle);
    must(tips.has_value(), "fetch");
    auto report = context::sync_merge(p.b, "a-bench", tips->at("a-bench"));
    must(report && report->merge_commit && report->conflicts.empty(), "merge");
  }
}

void BM_PlainGit(benchmark::State& state) {
  Pair& p = pair(static_cast<int>(state.range(0)));
  const fs::path bundle = p.dir / "plain.bundle";
  for (auto _ : state) {
    state.PauseTiming();
    git_text({"reset", "-q", "--hard", p.b_tip}, p.plain_wt);
    fs::remove(bundle);
    state.ResumeTiming();
    git_text({"-C", p.a.seed.string(), "bundle", "create", "-q", bundle.string(), "a-bench"});
    git_text({"-C", p.b.seed.string(), "fetch", "-q", "--force", bundle.string(), "refs/heads/a-bench:refs/plain/a-bench"});
    git_text({"merge", "-q", "--no-edit", "refs/plain/a-bench"}, p.plain_wt);
  }
}

BENCHMARK(BM_ContextSync)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PlainGit)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(10);
[[maybe_unused]] const int kLarge = [] {
  if (std::getenv("KYT_BENCH_LARGE") == nullptr) return 0;
  benchmark::RegisterBenchmark("BM_ContextSync", BM_ContextSync)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);
  benchmark::RegisterBenchmark("BM_PlainGit", BM_PlainGit)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);
  return 1;
}();

}  // namespace
