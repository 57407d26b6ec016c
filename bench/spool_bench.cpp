// Message spool throughput: enqueueing 10,000 messages into one spool and
// taking them back out (one take per message, and one list take of all),
// each operation opening its own connection as the stores do; the cost of
// one locked info.json update; and the spool's size after 100,000 messages
// went through it. items_per_second is messages per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "bench/bench_exit_steps.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/spool.h"

namespace {

namespace fs = std::filesystem;
using namespace kyt::store;

constexpr int kMessages = 10000;

// A fresh folder under $TMPDIR (or /tmp), removed when the object goes away
// or when the program ends first.
struct Scratch {
  fs::path dir;
  kyt::bench::ExitStep removal;
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kyt-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
    removal = kyt::bench::scoped_removal(dir);
  }
};

std::string body_of(int i) {
  return "message " + std::to_string(i) + ": the build finished, 3 tests need a look";
}

void fill(const fs::path& spool, benchmark::State& state) {
  for (int i = 0; i < kMessages; ++i) {
    if (!Spool::enqueue_default(spool, "sender", body_of(i))) {
      state.SkipWithError("enqueue failed");
      return;
    }
  }
}

// Fills a spool for the take benchmarks in one transaction (not measured).
void fill_fast(const fs::path& spool, benchmark::State& state) {
  auto db = open_spool(spool);
  bool ok = db && db->exec("BEGIN IMMEDIATE");
  for (int i = 0; ok && i < kMessages; ++i)
    ok = Spool::insert(*db, "sender", body_of(i), "default", "any", false).has_value();
  if (!ok || !db->exec("COMMIT")) state.SkipWithError("fill failed");
}

void BM_Enqueue10k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    const fs::path spool = scratch.dir / "scout";
    state.ResumeTiming();
    fill(spool, state);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_Enqueue10k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_TakeFirst10k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    const fs::path spool = scratch.dir / "scout";
    fill_fast(spool, state);
    const auto stamp = TakerStamp::now(TakeLeg::HookPoll, std::nullopt, static_cast<std::uint32_t>(::getpid()));
    state.ResumeTiming();
    int taken = 0;
    while (true) {
      auto m = Spool::take_first(spool, stamp);
      if (!m) {
        state.SkipWithError("take failed");
        break;
      }
      if (!*m) break;
      ++taken;
    }
    if (taken != kMessages) state.SkipWithError("messages missing");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_TakeFirst10k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_TakePendingList10k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    const fs::path spool = scratch.dir / "scout";
    fill_fast(spool, state);
    const auto stamp = TakerStamp::now(TakeLeg::RelayBacklog, std::nullopt, static_cast<std::uint32_t>(::getpid()));
    state.ResumeTiming();
    auto list = Spool::take_pending(spool, stamp);
    if (!list || list->size() != static_cast<std::size_t>(kMessages)) state.SkipWithError("take failed");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_TakePendingList10k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The spool's files together (the database and its write-ahead log).
double spool_bytes(const fs::path& spool) {
  std::uintmax_t total = 0;
  for (const char* f : {"spool.db", "spool.db-wal"}) {
    std::error_code ec;
    const auto n = fs::file_size(spool / f, ec);
    if (!ec) total += n;
  }
  return static_cast<double>(total);
}

// 100,000 messages of about 1 KB go through one spool in rounds of 1,000,
// each round enqueued and then taken. spool_bytes is the spool's size
// after the last round; kept_bytes, the baseline, the size of a spool that
// kept every one of those messages (as it did while delivered rows kept
// their messages).
void BM_SpoolSizeOver100k(benchmark::State& state) {
  constexpr int kTotal = 100000;
  constexpr int kRound = 1000;
  const std::string padding(960, 'x');
  for (auto _ : state) {
    Scratch scratch;
    const fs::path drained = scratch.dir / "drained";
    const fs::path kept = scratch.dir / "kept";
    const auto stamp = TakerStamp::now(TakeLeg::RelayBacklog, std::nullopt, static_cast<std::uint32_t>(::getpid()));
    for (const fs::path& spool : {drained, kept}) {
      auto db = open_spool(spool);
      for (int round = 0; db && round < kTotal / kRound; ++round) {
        bool ok = db->exec("BEGIN IMMEDIATE").has_value();
        for (int i = 0; ok && i < kRound; ++i)
          ok = Spool::insert(*db, "sender", body_of(round * kRound + i) + padding, "default", "any", false).has_value();
        if (!ok || !db->exec("COMMIT")) {
          state.SkipWithError("fill failed");
          return;
        }
        if (spool != drained) continue;
        auto taken = Spool::take_pending(spool, stamp);
        if (!taken || taken->size() != static_cast<std::size_t>(kRound)) {
          state.SkipWithError("take failed");
          return;
        }
      }
    }
    state.counters["spool_bytes"] = spool_bytes(drained);
    state.counters["kept_bytes"] = spool_bytes(kept);
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_SpoolSizeOver100k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_InfoJsonLockedUpdate(benchmark::State& state) {
  Scratch scratch;
  const fs::path perch = scratch.dir / "scout";
  fs::create_directories(perch);
  if (!write_info_json(perch, InfoJson::new_record("scout", "1700000000", 42, "session", "ready_agent"))) {
    state.SkipWithError("write failed");
    return;
  }
  std::uint64_t ms = 0;
  for (auto _ : state) {
    if (!set_info_last_active(perch, ++ms)) state.SkipWithError("update failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoJsonLockedUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
