#pragma once
// Data homes with their own running daemons, for benchmarks between nodes: a
// fresh folder under /tmp holding `home`, `run` and `user`, the kyt binary of
// this build (KYT_BINARY) started in it (in this program's network
// namespace), and a broker client on its socket; stopped and removed with the
// object, or when the program ends first (also by an interruption: see
// bench_exit_steps.h). DaemonPair puts two of them in this program's private
// network namespace (only its loopback up, so nothing they announce leaves
// the machine; the program must be allowed to make one, i.e. run as root),
// sharing one subnet seed and each other's roster rows as a finished pairing
// leaves them; the first dials the second.
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_exit_steps.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-json/json_reader.h"
#include "kyt-proto/ipc_socket_names.h"

namespace kyt::bench {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `argv` with `env` and waits for it; its exit status.
inline int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), e.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One data home with its daemon.
struct DaemonHome {
  std::filesystem::path root;
  std::string computer;
  // Set from the start on: a start cut short may still leave a daemon.
  std::atomic<bool> started = false;
  // When set, every kyt command of this home (and so its daemon) runs in
  // this named network namespace (under /run/netns).
  std::string netns;

  explicit DaemonHome(std::string name) : computer(std::move(name)) {
    char tmpl[] = "/tmp/kyt-netbench-XXXXXX";
    root = ::mkdtemp(tmpl);
    teardown = ExitStep([this] { take_down(); });
    for (const char* d : {"home", "run", "user"}) std::filesystem::create_directories(root / d);
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  }
  DaemonHome(const DaemonHome&) = delete;
  DaemonHome& operator=(const DaemonHome&) = delete;

  std::filesystem::path home() const { return root / "home"; }
  std::vector<std::string> env() const {
    return {"KYT_HOME=" + home().string(),       "XDG_RUNTIME_DIR=" + (root / "run").string(),
            "HOME=" + (root / "user").string(),  "KYT_NTP_SERVER=off",
            "KYT_FORCE_LAUNCH_RUNG=injob",       "COMPUTERNAME=" + computer,
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  }
  // `kyt <args>` in this home; its exit status (-1 once the home was taken
  // down).
  int kyt(std::vector<std::string> args) const {
    int status = -1;
    (void)commands.pass([&] { status = run_kyt(std::move(args)); });
    return status;
  }
  std::filesystem::path identity() const { return home() / "identity"; }
  // Daemon settings (daemon.json) read when the daemon starts.
  void configure(std::string_view daemon_json) const { std::ofstream(home() / "daemon.json") << daemon_json; }
  bool start() {
    started = true;
    return kyt({"daemon", "start"}) == 0;
  }
  // The broker's process id, 0 when unknown.
  pid_t pid() const {
    const std::string text = slurp(home() / "daemon.pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  daemon::BrokerClient client() const {
    return *daemon::BrokerClient::connect_with_reader_in(root / "run" / "kyt", proto::socket_names_for(home()).broker,
                                                         std::chrono::seconds(30));
  }
  std::string id() const { return *client().net_status()->node_id_hex; }
  std::string v4_port() const {
    const std::string ports = slurp(home() / "scratch" / "net" / "ports");
    const auto at = ports.find("v4 ");
    return ports.substr(at + 3, ports.find('\n', at) - at - 3);
  }
  // Its id and IPv4 port at `ip`.
  json::Value dial_addr(const std::string& ip = "127.0.0.1") const {
    return *json::parse(R"({"id":")" + id() + R"(","addrs":[{"Ip":")" + ip + ":" + v4_port() + R"("}]})");
  }

 private:
  int run_kyt(std::vector<std::string> args) const {
    args.insert(args.begin(), KYT_BINARY);
    if (!netns.empty()) args.insert(args.begin(), {"/usr/bin/nsenter", "--net=/run/netns/" + netns, "--"});
    return run_program(args, env());
  }
  // Stops the daemon (killed when it does not stop) and removes the folder,
  // after the commands under way (a start among them).
  void take_down() {
    commands.close();
    if (started) {
      (void)run_kyt({"daemon", "stop", "--force"});
      if (const pid_t p = pid(); p > 0) ::kill(p, SIGKILL);
    }
    exit_detail::remove_folder(root);
  }
  mutable CommandGate commands;
  ExitStep teardown;  // last, so it runs before anything else of the object goes
};

// The two daemons, connected: `conn` is a's connection to b.
struct DaemonPair {
  std::string error;
  DaemonHome a{"alpha"}, b{"beta"};
  std::uint64_t conn = 0;

  // Both in this program's private network namespace.
  DaemonPair() {
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
      error = "needs a private network namespace (run as root)";
      return;
    }
    pair("127.0.0.1");
  }
  // a in the named network namespace `a_netns`, b in `b_netns` where it
  // answers at `b_ip`.
  DaemonPair(std::string a_netns, std::string b_netns, const std::string& b_ip) {
    a.netns = std::move(a_netns);
    b.netns = std::move(b_netns);
    pair(b_ip);
  }

 private:
  void pair(const std::string& b_ip) {
    store::SubnetStore shared;
    (void)shared.create("home");
    for (DaemonHome* h : {&a, &b}) {
      std::filesystem::create_directories(h->identity());
      (void)shared.save_to(h->identity() / "subnet.json");
      if (!h->start()) {
        error = "daemon start failed";
        return;
      }
    }
    const std::string ids[] = {a.id(), b.id()};
    for (DaemonHome* h : {&a, &b}) {
      (void)store::RosterStore::update_at(h->identity() / "roster.json", [&](store::RosterStore& r) {
        for (const auto& id : ids) r.upsert_member("home", id, "", "", std::nullopt, "1", 0);
        return true;
      });
    }
    auto dialed = a.client().net_dial(b.dial_addr(b_ip));
    if (!dialed) {
      error = "dial failed: " + dialed.error().message;
      return;
    }
    conn = dialed->conn_id;
  }
};

// The peak resident size in KiB of process `pid` and its child processes
// (VmHWM of each, summed); 0 when it cannot be read.
inline std::uint64_t peak_rss_kib(pid_t pid) {
  if (pid <= 0) return 0;
  std::uint64_t total = 0;
  const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  if (auto at = status.find("VmHWM:"); at != std::string::npos) total += std::stoull(status.substr(at + 6));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream children(slurp(task.path() / "children"));
    for (pid_t child = 0; children >> child;) total += peak_rss_kib(child);
  }
  return total;
}

}  // namespace kyt::bench
