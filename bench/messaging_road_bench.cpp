// The whole local message road with the real binary: `kyt send` started to
// the line printed by a running `kyt ready` (median and p99), and messages
// per second with 8 senders at once. Beside it, in the same run and
// interleaved with it, the machine's own floor for that road:
// - true_median_ms: starting and reaping a program that does nothing
//   (/bin/true);
// - floor_registry_median_ms: road_sender (next to this program), a small
//   program that delivers with kyt's own delivery code after the same
//   registry look-up, without the command line's start-up;
// - floor_address_median_ms: road_sender given the listener's address, so it
//   reads no registry.
// Set KYT_BIN to the kyt binary when it is not at ../kyt/kyt next to this
// program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_exit_steps.h"
#include "kyt-delivery/agent_delivery.h"

namespace {

namespace fs = std::filesystem;

std::string kyt_bin() {
  if (const char* b = std::getenv("KYT_BIN")) return b;
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kyt" / "kyt").string();
}

// `kyt send bench` from sender "b".
std::vector<std::string> kyt_send_argv() { return {kyt_bin(), "send", "bench", "--from", "b"}; }

std::string road_sender_bin() { return (fs::read_symlink("/proc/self/exe").parent_path() / "road_sender").string(); }

// A private data home with one `kyt ready bench` whose output is readable;
// both go with the object, or when the program ends first.
struct World {
  fs::path home;
  std::vector<std::string> env;
  pid_t ready = -1;
  int out = -1;
  kyt::bench::CommandGate spawns;  // no `kyt` starts once the world is going
  kyt::bench::ExitStep removal, stop_ready;  // the listener goes first

  explicit World(bool read_output) {
    char tmpl[] = "/tmp/kyt-road-XXXXXX";
    home = mkdtemp(tmpl);
    removal = kyt::bench::scoped_removal(home);
    env = {"KYT_HOME=" + (home / "home").string(), "XDG_RUNTIME_DIR=" + home.string(), "HOME=" + home.string(),
           "PATH=/usr/bin:/bin", "KYT_NTP_SERVER=off"};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (read_output) posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    ready = spawn({"ready", "bench"}, &fa);
    posix_spawn_file_actions_destroy(&fa);
    stop_ready = kyt::bench::ExitStep([this] {
      spawns.close();
      kill(ready, SIGKILL);
      waitpid(ready, nullptr, 0);
      // The senders under way write into the home: they end before it goes.
      while (waitpid(-1, nullptr, 0) > 0) {
      }
    });
    close(fds[1]);
    out = fds[0];
    read_line();  // READY:bench
  }
  ~World() { close(out); }

  // Starts `kyt <args>`; its process id (-1 once the world is going).
  pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* fa) {
    std::vector<std::string> argv{kyt_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_program(std::move(argv), fa);
  }

  // Starts argv[0] with `argv`; its process id (-1 once the world is going).
  pid_t spawn_program(std::vector<std::string> argv, posix_spawn_file_actions_t* fa) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    pid_t pid = -1;
    (void)spawns.pass([&] {
      if (posix_spawn(&pid, a[0], fa, nullptr, a.data(), e.data()) != 0) std::abort();
    });
    return pid;
  }

  // Starts `kyt send bench` with `body` on its standard input.
  pid_t start_send(const std::string& body) {
    return start_with_input(kyt_send_argv(), body);
  }

  // Starts argv[0] with `body` on its standard input.
  pid_t start_with_input(std::vector<std::string> argv, const std::string& body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = spawn_program(std::move(argv), &fa);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    (void)!write(fds[1], body.data(), body.size());
    close(fds[1]);
    return pid;
  }

  std::string read_line() {
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
};

// Milliseconds from starting /bin/true to reaping it.
double true_round_ms() {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  char* envp[] = {nullptr};
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, prog, nullptr, nullptr, argv, envp) != 0) std::abort();
  waitpid(pid, nullptr, 0);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds from starting a sender to the line `w`'s listener printed.
double road_ms(World& w, std::vector<std::string> argv) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t p = w.start_with_input(std::move(argv), "ping");
  w.read_line();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  waitpid(p, nullptr, 0);
  return ms;
}

void BM_SendToPrintedLine(benchmark::State& state) {
  World w(true);
  const auto address = kyt::daemon::live_listener_address("bench", w.home / "home" / "ulkery");
  if (!address) return state.SkipWithError("the listener is not in the registry");
  const std::vector<std::string> kyt_send = kyt_send_argv();
  const std::vector<std::string> floor_registry{road_sender_bin(), "bench"};
  const std::vector<std::string> floor_address{road_sender_bin(), "bench", *address};
  std::vector<double> ms, baseline, via_registry, via_address;
  int turn = 0;
  for (auto _ : state) {
    // The baselines run between the sends, in turns before and after them,
    // so that all see the same load and none always follows another.
    state.PauseTiming();
    const bool floors_first = (turn++ % 2) == 0;
    auto floors = [&] {
      via_registry.push_back(road_ms(w, floor_registry));
      via_address.push_back(road_ms(w, floor_address));
      baseline.push_back(true_round_ms());
    };
    if (floors_first) floors();
    state.ResumeTiming();
    ms.push_back(road_ms(w, kyt_send));
    state.PauseTiming();
    if (!floors_first) floors();
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["true_median_ms"] = median(std::move(baseline));
  state.counters["floor_registry_median_ms"] = median(std::move(via_registry));
  state.counters["floor_address_median_ms"] = median(std::move(via_address));
}
BENCHMARK(BM_SendToPrintedLine)->Iterations(1000)->Unit(benchmark::kMillisecond);

World* g_shared = nullptr;

void BM_EightSenders(benchmark::State& state) {
  if (state.thread_index() == 0) g_shared = new World(false);
  // Other threads wait for the world on the first iteration's barrier.
  for (auto _ : state) {
    pid_t p = g_shared->start_send("ping");
    waitpid(p, nullptr, 0);
  }
  state.SetItemsProcessed(state.iterations());
  // Messages per second of all eight senders together. A rate counter is
  // summed over the threads and divided by their summed times, so each
  // thread counts its messages once per thread.
  state.counters["msgs_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * state.threads(), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    delete g_shared;
    g_shared = nullptr;
  }
}
BENCHMARK(BM_EightSenders)->Threads(8)->Iterations(250)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
