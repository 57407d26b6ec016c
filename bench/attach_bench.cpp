// The attach client as a person uses it: `kyt rc` under a pseudo-terminal,
// attached to a hosted `cat` on a daemon of this build, beside `tmux attach`
// to `cat` in the same run. Counters: keystroke to echo (median_ms, p99_ms)
// and output throughput (mb_per_s, 50 MB through the attach).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>

#include "bench/bench_daemon_home.h"

namespace {

using namespace kyt;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kThroughputScript =
    "echo ready; read go; head -c 50000000 /dev/zero | tr '\\0' a; echo; echo ALLDONE; exec cat";

// One daemon in this program's private network namespace, hosting `cat`
// and the throughput writer.
struct Host {
  std::string error;
  bench::DaemonHome home{"alpha"};
  Host() {
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
      error = "needs a private network namespace (run as root)";
      return;
    }
    if (!home.start()) {
      error = "daemon start failed";
      return;
    }
    daemon::BrokerClient c = home.client();
    for (auto [id, script] : {std::pair<std::string, std::string_view>{"echo", "echo ready; exec cat"},
                              std::pair<std::string, std::string_view>{"flood", kThroughputScript}}) {
      proto::SpawnReq spawn;
      spawn.program = "/bin/sh";
      spawn.args = {"-c", std::string(script)};
      spawn.endpoint = id;
      spawn.rows = 24;
      spawn.cols = 80;
      if (!c.spawn(spawn)) error = "spawn failed";
    }
  }
};

Host& host() {
  static Host h;
  return h;
}

// A program under a pseudo-terminal of 80x24.
struct PtyProgram {
  int master = -1;
  pid_t pid = -1;
  std::string seen;  // everything read so far (kept short by the callers)

  PtyProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      std::vector<char*> a, e;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
  }
  ~PtyProgram() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
  }
  // Reads until `text` was seen (within 30 s); everything before it is dropped.
  bool wait_for(std::string_view text) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (auto at = seen.find(text); at != std::string::npos) {
        seen.erase(0, at + text.size());
        return true;
      }
      if (seen.size() > text.size()) seen.erase(0, seen.size() - text.size());
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[65536];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads whatever comes until nothing has come for 100 ms, and forgets it.
  void drain() {
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) break;
      char buf[65536];
      if (::read(master, buf, sizeof buf) <= 0) break;
    }
    seen.clear();
  }
  void type(std::string_view text) { (void)!::write(master, text.data(), text.size()); }
};

std::vector<std::string> tmux_env(const bench::DaemonHome& home) {
  auto env = home.env();
  env.push_back("TERM=xterm-256color");
  return env;
}

std::string tmux_socket_name() { return "kyt-attach-bench-" + std::to_string(::getpid()); }

std::vector<std::string> tmux_argv(const bench::DaemonHome& home, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/tmux", "-L", tmux_socket_name(), "-f", "/dev/null"};
  (void)home;
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// This program's tmux server for one benchmark, killed when the object goes
// (after an attached client declared later) or when the program ends first;
// no command reaches it after that.
struct TmuxServer {
  const Host& h;
  bench::CommandGate commands;
  bench::ExitStep end{[this] {
    commands.close();
    (void)bench::run_program(tmux_argv(h.home, {"kill-server"}), tmux_env(h.home));
    // The server leaves its socket behind (no TMUX_TMPDIR in its environment).
    std::error_code ec;
    std::filesystem::remove("/tmp/tmux-" + std::to_string(::getuid()) + "/" + tmux_socket_name(), ec);
  }};
  void run(std::vector<std::string> args) {
    (void)commands.pass([&] { (void)bench::run_program(tmux_argv(h.home, std::move(args)), tmux_env(h.home)); });
  }
};

void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
}

// Keystroke to echo through whatever runs under `program`.
void keystrokes(benchmark::State& state, PtyProgram& program) {
  if (!program.wait_for("ready")) return state.SkipWithError("no first screen");
  program.drain();
  std::vector<double> ms;
  int typed = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    program.type("k");
    if (!program.wait_for("k")) return state.SkipWithError("no echo");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (++typed % 50 == 0) {
      // End the line so it never fills; its echo and cat's copy are dropped.
      state.PauseTiming();
      program.type("\r");
      program.drain();
      state.ResumeTiming();
    }
  }
  report(state, ms);
}

void BM_KeystrokeEchoKytRc(benchmark::State& state) {
  Host& h = host();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  auto env = h.home.env();
  env.push_back("TERM=xterm-256color");
  PtyProgram rc({KYT_BINARY, "rc", "echo"}, env);
  keystrokes(state, rc);
}
BENCHMARK(BM_KeystrokeEchoKytRc)->Iterations(300)->UseRealTime();

void BM_KeystrokeEchoTmuxAttach(benchmark::State& state) {
  Host& h = host();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  TmuxServer server{h};
  server.run({"new-session", "-d", "-s", "b", "-x", "80", "-y", "24", "/bin/sh -c 'echo ready; exec cat'"});
  PtyProgram attach(tmux_argv(h.home, {"attach", "-t", "b"}), tmux_env(h.home));
  keystrokes(state, attach);
}
BENCHMARK(BM_KeystrokeEchoTmuxAttach)->Iterations(300)->UseRealTime();

// 50 MB written by the hosted program until its end marker is shown.
void flood(benchmark::State& state, PtyProgram& program) {
  if (!program.wait_for("ready")) return state.SkipWithError("no first screen");
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    program.type("\r");
    if (!program.wait_for("ALLDONE")) return state.SkipWithError("the flood did not end");
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["mb_per_s"] = 50.0 / seconds;
}

void BM_Output50MbKytRc(benchmark::State& state) {
  Host& h = host();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  auto env = h.home.env();
  env.push_back("TERM=xterm-256color");
  PtyProgram rc({KYT_BINARY, "rc", "flood"}, env);
  flood(state, rc);
}
BENCHMARK(BM_Output50MbKytRc)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Output50MbTmuxAttach(benchmark::State& state) {
  Host& h = host();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  TmuxServer server{h};
  server.run({"new-session", "-d", "-s", "f", "-x", "80", "-y", "24",
              "/bin/sh -c \"" + std::string("echo ready; read go; head -c 50000000 /dev/zero | tr '\\\\0' a; "
                                            "echo; echo ALLDONE; exec cat") +
                  "\""});
  PtyProgram attach(tmux_argv(h.home, {"attach", "-t", "f"}), tmux_env(h.home));
  flood(state, attach);
}
BENCHMARK(BM_Output50MbTmuxAttach)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
