// Latency of typing one message into a hosted `cat`: from the request to
// the text showing twice in the program's terminal output (the echo of the
// typed line and cat's repeat of it).
//  - BM_EndpointInput: an "endpoint-input" request on a fresh broker
//    connection; the broker hands it to the session's translation binary (a
//    single `sed -u` turning each event into text, Enter and commit), which
//    the broker types into the terminal. The perch is idle, so the request
//    is typed at once. The program prints ticks for a while before it turns
//    into `cat`, so the warm-up message's settle times out and, as for any
//    worker whose settle once timed out, later messages skip it.
//  - BM_KytSend: `echo <text> | kyt send <id>` run as a process against a
//    real daemon hosting the same program through `kyt endpoint run`, until
//    the text has reached the program.
//  - BM_TmuxSendKeys: the same `cat` in a tmux pane, one `tmux send-keys`
//    process per message, the output read through `pipe-pane`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_broker.h"
#include "bench/bench_data_home.h"
#include "kyt-broker/broker_state.h"
#include "kyt-codec/base64.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"

extern char** environ;

namespace {

using namespace kyt;
using bench::read_kind;
using bench::send;

constexpr std::string_view kEndpoint = "bench-ep";
// Each event record becomes the envelope as text (its final line feed
// dropped), then Enter, then commit.
constexpr std::string_view kSedScript =
    R"(s/^{"type":"event","envelope":\(.*\)\\n"}$/{"text":\1"}\n{"key":"enter"}\n{"commit":true}/p)";

std::filesystem::path make_root() {
  char tmpl[] = "/tmp/kyt-inject-bench-XXXXXX";
  std::filesystem::path root = ::mkdtemp(tmpl);
  bench::remove_at_exit(root);
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "run");
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  return root;
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The broker with the hosted `cat`, and a viewer of its output.
struct BrokerWorld {
  std::filesystem::path root;
  std::shared_ptr<daemon::BrokerState> broker;
  std::optional<platform::LocalStream> spawner;
  std::optional<platform::LocalStream> viewer;
  std::string seen;

  BrokerWorld() : root(make_root()) {
    ::setenv("KYT_HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("KYT_INJECT_SETTLE_MS", "120", 1);
    // The broker's per-message lines would drown the report.
    const int log = ::open((root / "broker.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::dup2(log, STDERR_FILENO);
    auto started = daemon::start_broker("kyt-inject-bench.sock", root / "home" / "daemon-effects.log", nullptr, 4096);
    if (!started) std::abort();
    broker = *started;
    std::thread(daemon::broker_accept_loop, broker).detach();
    const auto perch = store::perch_dir(kEndpoint);
    std::filesystem::create_directories(perch);
    std::ofstream(perch / ".idle").put('\n');

    spawner = connect();
    proto::SpawnReq req;
    req.program = "sh";
    req.args = {"-c", "i=0; while [ $i -lt 40 ]; do echo tick; sleep 0.01; i=$((i+1)); done; exec cat"};
    req.rows = 24;
    req.cols = 80;
    req.endpoint = std::string(kEndpoint);
    req.translation_binary = std::vector<std::string>{"sed", "-u", "-n", std::string(kSedScript)};
    send(*spawner, "spawn", req);
    const auto id = json::from_value<proto::Spawned>(read_kind(*spawner, "spawned").payload)->session_id;
    send(*spawner, "unsubscribe", proto::UnsubscribeReq{id});
    viewer = connect();
    send(*viewer, "subscribe", proto::SubscribeReq{id, 0, proto::AttachIntent::Viewer, std::nullopt});
    read_kind(*viewer, "subscribed");
    inject("warmup");
  }
  // Types `token` and Enter; true once it showed up twice.
  bool inject(const std::string& token) {
    auto c = connect();
    send(c, "endpoint-input",
         proto::EndpointInputReq{std::string(kEndpoint), proto::base64_encode(token + "\n"), false});
    auto reply = json::from_value<proto::EndpointInjected>(read_kind(c, "endpoint-injected").payload);
    if (!reply || !reply->delivered) return false;
    wait_output(token);
    return true;
  }
  platform::LocalStream connect() {
    auto s = proto::connect_ipc(broker->socket_name);
    if (!s) std::abort();
    return std::move(*s);
  }
  void wait_output(const std::string& token) {
    while (count_of(seen, token) < 2) {
      auto e = proto::read_ipc_frame(*viewer);
      if (!e) std::abort();
      if (e->kind != "output") continue;
      auto out = json::from_value<proto::OutputEvent>(e->payload);
      auto bytes = proto::base64_decode(out->data_b64);
      seen.append(bytes->begin(), bytes->end());
    }
    seen.clear();
  }
};

void BM_EndpointInput(benchmark::State& state) {
  static BrokerWorld* world = new BrokerWorld;
  static std::atomic<int> n{0};
  std::uint64_t undelivered = 0;
  for (auto _ : state) {
    if (!world->inject(fmt::format("kt{}z", n.fetch_add(1)))) ++undelivered;
  }
  state.counters["undelivered"] = static_cast<double>(undelivered);
}

// `cat` in a tmux pane on a private server, its output piped into a FIFO.
struct TmuxWorld {
  std::filesystem::path root = make_root();
  std::string socket = (root / "tmux.sock").string();
  int fifo = -1;
  std::string seen;

  // Its tmux commands, kept apart from the server's end.
  static inline bench::CommandGate commands;
  // `tmux <args>`; its exit status (-1 once the server was killed).
  static int run(const std::vector<std::string>& args) {
    int status = -1;
    (void)commands.pass([&] { status = spawn(args); });
    return status;
  }
  static int spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "tmux", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  TmuxWorld() {
    const auto fifo_path = root / "pane.fifo";
    ::mkfifo(fifo_path.c_str(), 0600);
    fifo = ::open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Before its folder goes, also when a step below fails.
    bench::at_exit([socket = socket] {
      commands.close();
      spawn({"tmux", "-S", socket, "kill-server"});
    });
    if (run({"tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-s", "b", "-x", "80", "-y", "24", "cat"}) !=
        0)
      std::abort();
    if (run({"tmux", "-S", socket, "pipe-pane", "-t", "b", "cat > " + fifo_path.string()}) != 0) std::abort();
  }
  void wait_output(const std::string& token) {
    char buf[4096];
    while (count_of(seen, token) < 2) {
      pollfd p{fifo, POLLIN, 0};
      ::poll(&p, 1, 1000);
      const ssize_t got = ::read(fifo, buf, sizeof buf);
      if (got > 0) seen.append(buf, static_cast<std::size_t>(got));
    }
    seen.clear();
  }
};

void BM_TmuxSendKeys(benchmark::State& state) {
  static TmuxWorld* world = new TmuxWorld;
  static std::atomic<int> n{0};
  for (auto _ : state) {
    const std::string token = fmt::format("tm{}z", n.fetch_add(1));
    if (TmuxWorld::run({"tmux", "-S", world->socket, "send-keys", "-t", "b", token, "Enter"}) != 0) std::abort();
    world->wait_output(token);
  }
}

// A real daemon in its own data home, hosting the endpoint "bench-send"
// whose program copies what it reads into received.txt.
struct DaemonWorld {
  std::filesystem::path root = make_root();
  std::filesystem::path kyt = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "kyt" / "kyt";
  std::vector<std::string> env;

  bench::CommandGate commands;  // kept apart from the daemon's end
  // `kyt <args>` with `input` on its standard input; its exit status (-1
  // once the daemon was stopped).
  int run(const std::vector<std::string>& args, const std::string& input = {}) {
    int status = -1;
    (void)commands.pass([&] { status = spawn(args, input); });
    return status;
  }
  int spawn(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> words{kyt.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (spawned != 0) std::abort();
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static void write_file(const std::filesystem::path& p, std::string_view text, bool exec) {
    std::ofstream(p, std::ios::binary) << text;
    if (exec) std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  }
  DaemonWorld() {
    const auto home = root / "home";
    env = {"KYT_HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (root / "run").string(), "HOME=" + root.string(),
           "PATH=/usr/local/bin:/usr/bin:/bin", "KYT_NTP_SERVER=off", "KYT_FORCE_LAUNCH_RUNG=injob",
           "KYT_DISABLE_IPV4=1", "KYT_DISABLE_IPV6=1", "KYT_INJECT_SETTLE_MS=120"};
    // Before its folder goes, also when a step below fails.
    bench::at_exit([this] {
      commands.close();
      spawn({"daemon", "stop", "--force"}, {});
    });
    const auto ad = root / "adapter";
    std::filesystem::create_directories(ad);
    write_file(ad / "manifest.toml",
               "[adapter]\nname = \"bench\"\nkind = \"harness\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n"
               "[session.self]\ncommand = \"host.sh\"\n[message-idle-translation-binary]\ncommand = \"typer.sh\"\n",
               false);
    write_file(ad / "host.sh",
               "#!/bin/sh\ni=0; while [ $i -lt 200 ]; do echo tick; sleep 0.01; i=$((i+1)); done\n"
               "exec cat > \"$KYT_HOME/received.txt\"\n",
               true);
    write_file(ad / "typer.sh", "#!/bin/sh\nexec sed -u -n '" + std::string(kSedScript) + "'\n", true);
    if (run({"adapter", "add", ad.string()}) != 0) std::abort();
    if (run({"endpoint", "run", "--adapter", "bench", "--id", "bench-send", "--start"}) != 0) std::abort();
    // Bound as the harness's hooks would: online, controllable, ready, idle.
    const auto perch = home / "ulkery" / "bench-send";
    {
      auto lock = store::lock_info(perch);
      auto info = store::read_info_json(perch);
      if (!lock || !info) std::abort();
      info->status = "online";
      info->controllable = true;
      if (!store::InfoJson::write(perch, *info)) std::abort();
    }
    write_file(perch / "ready", "\n", false);
    write_file(perch / ".idle", "\n", false);
    send_and_wait("warmup");
  }
  void send_and_wait(const std::string& token) {
    if (run({"send", "bench-send", "--from", "bench"}, token + "\n") != 0) std::abort();
    const auto file = root / "home" / "received.txt";
    for (;;) {
      std::ifstream in(file, std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), {});
      if (all.find(token) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
};

void BM_KytSend(benchmark::State& state) {
  static DaemonWorld* world = new DaemonWorld;
  static std::atomic<int> n{0};
  for (auto _ : state) world->send_and_wait(fmt::format("ks{}z", n.fetch_add(1)));
}

BENCHMARK(BM_EndpointInput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TmuxSendKeys)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KytSend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
