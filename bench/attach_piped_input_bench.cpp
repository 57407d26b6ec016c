// Piped input through the attach: 100 MB piped into `kyt rc` to a hosted
// program that reads it only after a pause (and then at the pace of a
// pseudo-terminal), on a daemon of this build, beside the same bytes
// written straight into the same program under a pseudo-terminal of its own
// (the floor). Counters: the time until the program has all of it
// (seconds, the pause included), the peak resident size of `kyt rc`, of the
// broker and of the brain while it ran (rc_peak_mb, broker_peak_mb,
// brain_peak_mb, sampled every 10 ms), and the broker's and brain's
// resident size before and 10 s after (broker_before_mb, broker_after_mb,
// brain_before_mb, brain_after_mb); the same after attaches whose program
// exits having read a tenth of the input.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>

#include "bench/bench_daemon_home.h"

namespace {

using namespace kyt;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kInputBytes = 100ULL << 20;
constexpr int kPauseSeconds = 5;

// The hosted program: raw terminal, no echo, a pause, then every byte to
// `file`.
std::string slow_reader(const std::filesystem::path& file) {
  return "stty raw -echo; echo ready; sleep " + std::to_string(kPauseSeconds) + "; exec cat >'" + file.string() + "'";
}

// The resident size of `pid` in MiB (VmRSS), 0 when it is gone.
double rss_mb(pid_t pid) {
  if (pid <= 0) return 0;
  const std::string status = bench::slurp("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : static_cast<double>(std::stoull(status.substr(at + 6))) / 1024.0;
}

// The first child process of `pid` (the broker's brain), 0 when none.
pid_t first_child(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream children(bench::slurp(task.path() / "children"));
    pid_t child = 0;
    if (children >> child) return child;
  }
  return 0;
}

std::uintmax_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// Waits until `file` holds `size` bytes (within 300 s).
bool wait_size(const std::filesystem::path& file, std::uintmax_t size) {
  const auto end = Clock::now() + std::chrono::seconds(300);
  while (size_of(file) < size) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One daemon in this program's private network namespace, and the input.
struct Host {
  std::string error;
  bench::DaemonHome home{"alpha"};
  std::filesystem::path input = home.root / "input.txt";
  Host() {
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
      error = "needs a private network namespace (run as root)";
      return;
    }
    // Printable lines, none like its neighbours (no Ctrl-B: rc's prefix).
    std::ofstream out(input, std::ios::binary);
    std::string line;
    for (std::uint64_t n = 0, written = 0; written < kInputBytes; ++n) {
      line = std::to_string(n) + ' ';
      for (std::uint64_t i = 0; i < 64; ++i) line.push_back(static_cast<char>('!' + (n * 31 + i * 7) % 94));
      line.push_back('\n');
      if (written + line.size() > kInputBytes) line.resize(kInputBytes - written);
      out << line;
      written += line.size();
    }
    out.close();
    if (!home.start()) error = "daemon start failed";
  }
  // Hosts `script` (the slow reader by default) as endpoint `id`, writing
  // to `file`.
  bool host(const std::string& id, const std::filesystem::path& file, std::optional<std::string> script = {}) {
    daemon::BrokerClient c = home.client();
    proto::SpawnReq spawn;
    spawn.program = "/bin/sh";
    spawn.args = {"-c", script.value_or(slow_reader(file))};
    spawn.endpoint = id;
    spawn.rows = 24;
    spawn.cols = 80;
    return static_cast<bool>(c.spawn(spawn));
  }
};

Host& host() {
  static Host h;
  return h;
}

// Starts `kyt rc <id>` with the input file as its standard input and its
// output dropped; its pid, or -1.
pid_t start_rc(const Host& h, const std::string& id) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, h.input.c_str(), O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv{KYT_BINARY, "rc", id};
  std::vector<std::string> env = h.home.env();
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  for (auto& s : env) e.push_back(s.data());
  a.push_back(nullptr);
  e.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void BM_PipedInput100MbKytRc(benchmark::State& state) {
  Host& h = host();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  const pid_t broker = h.home.pid();
  const pid_t brain = first_child(broker);
  int run = 0;
  for (auto _ : state) {
    const std::string id = "slow" + std::to_string(run++);
    const std::filesystem::path got = h.home.root / (id + ".out");
    state.PauseTiming();
    if (!h.host(id, got)) return state.SkipWithError("spawn failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double broker_before = rss_mb(broker), brain_before = rss_mb(brain);
    state.ResumeTiming();
    const auto start = Clock::now();
    const pid_t rc = start_rc(h, id);
    if (rc < 0) return state.SkipWithError("kyt rc did not start");
    double rc_peak = 0, broker_peak = 0, brain_peak = 0;
    int status = 0;
    while (::waitpid(rc, &status, WNOHANG) == 0) {
      rc_peak = std::max(rc_peak, rss_mb(rc));
      broker_peak = std::max(broker_peak, rss_mb(broker));
      brain_peak = std::max(brain_peak, rss_mb(brain));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("kyt rc failed");
    if (!wait_size(got, kInputBytes)) return state.SkipWithError("the program did not get all of the input");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    state.counters["seconds"] = seconds;
    state.counters["rc_peak_mb"] = rc_peak;
    state.counters["broker_peak_mb"] = broker_peak;
    state.counters["brain_peak_mb"] = brain_peak;
    state.counters["broker_before_mb"] = broker_before;
    state.counters["broker_after_mb"] = rss_mb(broker);
    state.counters["brain_before_mb"] = brain_before;
    state.counters["brain_after_mb"] = rss_mb(brain);
    state.counters["same_bytes"] = bench::slurp(got) == bench::slurp(h.input) ? 1 : 0;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PipedInput100MbKytRc)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// A program that reads 10 MB of the 100 MB and exits: what the broker and
// the brain hold after such an attach (each of three), against before.
void BM_PipedInputToAProgramThatExitsEarly(benchmark::State& state) {
  Host& h = host();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  const pid_t broker = h.home.pid();
  const pid_t brain = first_child(broker);
  int run = 0;
  double broker_before = 0, brain_before = 0, broker_peak = 0, rc_peak = 0;
  for (auto _ : state) {
    const std::string id = "quitter" + std::to_string(run++);
    const std::filesystem::path got = h.home.root / (id + ".out");
    state.PauseTiming();
    if (!h.host(id, got, "stty raw -echo; echo ready; sleep 2; exec head -c 10485760 >'" + got.string() + "'"))
      return state.SkipWithError("spawn failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (run == 1) broker_before = rss_mb(broker), brain_before = rss_mb(brain);
    state.ResumeTiming();
    const pid_t rc = start_rc(h, id);
    if (rc < 0) return state.SkipWithError("kyt rc did not start");
    int status = 0;
    while (::waitpid(rc, &status, WNOHANG) == 0) {
      rc_peak = std::max(rc_peak, rss_mb(rc));
      broker_peak = std::max(broker_peak, rss_mb(broker));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  state.counters["rc_peak_mb"] = rc_peak;
  state.counters["broker_peak_mb"] = broker_peak;
  state.counters["broker_before_mb"] = broker_before;
  state.counters["broker_after_mb"] = rss_mb(broker);
  state.counters["brain_before_mb"] = brain_before;
  state.counters["brain_after_mb"] = rss_mb(brain);
}
BENCHMARK(BM_PipedInputToAProgramThatExitsEarly)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the same program under a pseudo-terminal of its own, the
// same bytes written into it by this process.
void BM_PipedInput100MbPtyFloor(benchmark::State& state) {
  Host& h = host();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  const std::string input = bench::slurp(h.input);
  for (auto _ : state) {
    const std::filesystem::path got = h.home.root / "floor.out";
    std::filesystem::remove(got);
    const auto start = Clock::now();
    int master = -1;
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", slow_reader(got).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Writes while draining what the program says, so neither side waits.
    std::size_t at = 0;
    char sink[4096];
    while (at < input.size()) {
      pollfd p[1] = {{master, POLLIN | POLLOUT, 0}};
      if (::poll(p, 1, 1000) < 0) break;
      if (p[0].revents & POLLIN) (void)!::read(master, sink, sizeof sink);
      if (p[0].revents & POLLOUT) {
        const ssize_t n = ::write(master, input.data() + at, std::min<std::size_t>(input.size() - at, 65536));
        if (n > 0) at += static_cast<std::size_t>(n);
      }
    }
    const bool whole = wait_size(got, kInputBytes);
    state.counters["seconds"] = std::chrono::duration<double>(Clock::now() - start).count();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    if (!whole) return state.SkipWithError("the program did not get all of the input");
  }
}
BENCHMARK(BM_PipedInput100MbPtyFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
