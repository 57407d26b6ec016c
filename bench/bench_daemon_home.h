#pragma once
// A data home with its own running daemon, for benchmarks between nodes: a
// fresh folder under /tmp holding `home`, `run` and `user`, the kyt binary
// of this build started in it (in this program's network namespace), and a
// broker client on its socket. Stopped and removed with the object.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
inline int run_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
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

struct DaemonHome {
  std::filesystem::path root;
  std::string computer;
  bool started = false;

  explicit DaemonHome(std::string name) : computer(std::move(name)) {
    char tmpl[] = "/tmp/kyt-netbench-XXXXXX";
    root = ::mkdtemp(tmpl);
    for (const char* d : {"home", "run", "user"}) std::filesystem::create_directories(root / d);
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  }
  ~DaemonHome() {
    if (started) {
      (void)run_and_wait({KYT_BINARY, "daemon", "stop", "--force"}, env());
      if (const pid_t p = pid(); p > 0) ::kill(p, SIGKILL);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  DaemonHome(const DaemonHome&) = delete;
  DaemonHome& operator=(const DaemonHome&) = delete;

  std::vector<std::string> env() const {
    return {"KYT_HOME=" + (root / "home").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
            "HOME=" + (root / "user").string(),     "KYT_NTP_SERVER=off",
            "KYT_FORCE_LAUNCH_RUNG=injob",          "COMPUTERNAME=" + computer,
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  }
  std::filesystem::path identity() const { return root / "home" / "identity"; }
  // Daemon settings (daemon.json) read when the daemon starts.
  void configure(std::string_view daemon_json) const { std::ofstream(root / "home" / "daemon.json") << daemon_json; }
  bool start() { return started = run_and_wait({KYT_BINARY, "daemon", "start"}, env()) == 0; }
  // The broker's process id, 0 when unknown.
  pid_t pid() const {
    const std::string text = slurp(root / "home" / "daemon.pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  daemon::BrokerClient client() const {
    return *daemon::BrokerClient::connect_with_reader_in(root / "run" / "kyt",
                                                         proto::socket_names_for(root / "home").broker,
                                                         std::chrono::seconds(30));
  }
  std::string id() const { return *client().net_status()->node_id_hex; }
  std::string v4_port() const {
    const std::string ports = slurp(root / "home" / "scratch" / "net" / "ports");
    const auto at = ports.find("v4 ");
    return ports.substr(at + 3, ports.find('\n', at) - at - 3);
  }
  json::Value dial_addr() const {
    return *json::parse(R"({"id":")" + id() + R"(","addrs":[{"Ip":"127.0.0.1:)" + v4_port() + R"("}]})");
  }
};

}  // namespace kyt::bench
