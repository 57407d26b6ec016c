#pragma once
// Data homes with running daemons for black-box tests between nodes (put
// them in two namespaces with `VethNamespaces`). Header-only: it
// uses the broker client and the identity stores, which only the test
// programs of the upper modules link.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kyt-identity/peer_addr_store.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-json/json_reader.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-proto/subnet_registry.h"
#include "test-support/abort_cleanup.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/veth_namespaces.h"

namespace kyt::testing {

// The bytes of a stream chunk as text.
inline std::string as_text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// One data home with its daemon, named `computer` (its COMPUTERNAME).
struct DaemonHome {
  KytEnv env;
  std::string computer;
  bool started = false;
  // Variables the daemon starts with besides this world's (a PATH that puts
  // a test's stand-in program first).
  EnvOverrides daemon_env;

  // A test program aborted on a time-out ends the daemon too.
  AbortCleanup abort_cleanup{[this] { kill_daemon(); }};

  explicit DaemonHome(std::string name) : computer(std::move(name)) {}
  ~DaemonHome() {
    if (!started) return;
    (void)env.run({"daemon", "stop", "--force"}, {{"COMPUTERNAME", computer}});
    kill_daemon();
  }
  DaemonHome(const DaemonHome&) = delete;
  DaemonHome& operator=(const DaemonHome&) = delete;

  // Kills what is left of the daemon's process tree.
  void kill_daemon() const {
    const std::string pid = read_file(env.kyt_home() / "daemon.pid");
    if (!pid.empty()) platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(pid)));
  }
  std::filesystem::path identity() const { return env.kyt_home() / "identity"; }
  std::filesystem::path registry_dir() const { return identity() / "registry"; }

  // Daemon settings (daemon.json) read when the daemon starts.
  void configure(std::string_view daemon_json) {
    std::filesystem::create_directories(env.kyt_home());
    std::ofstream(env.kyt_home() / "daemon.json") << daemon_json;
  }

  // `kyt <args>` in this home.
  ProcessResult run(const std::vector<std::string>& args, std::optional<std::string> stdin_text = std::nullopt) const {
    return env.run(args, {{"COMPUTERNAME", computer}}, std::move(stdin_text));
  }

  // Starts the daemon in this process's network namespace, or in the named
  // one (`ip netns exec`).
  void start(const std::string& netns = "") {
    ProcessOptions options;
    options.env = clean_env();
    for (const auto& [k, v] : env.overrides()) {
      if (v) options.env.push_back(k + "=" + *v);
    }
    options.env.push_back("KYT_FORCE_LAUNCH_RUNG=injob");
    options.env.push_back("COMPUTERNAME=" + computer);
    options.env = apply_env(std::move(options.env), daemon_env);
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", netns};
    argv.push_back(kyt_binary().string());
    argv.push_back("daemon");
    argv.push_back("start");
    auto r = run_process(argv, options);
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    started = true;
  }
  daemon::BrokerClient client() {
    auto c = daemon::BrokerClient::connect_with_reader_in(
        env.runtime_dir() / "kyt", proto::socket_names_for(env.kyt_home()).broker, std::chrono::seconds(30));
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return std::move(*c);
  }
  std::string id() {
    auto status = client().net_status();
    EXPECT_TRUE(status && status->enabled && status->node_id_hex) << log();
    return status && status->node_id_hex ? *status->node_id_hex : "";
  }
  std::uint64_t conn_count() {
    auto status = client().net_status();
    return status ? status->conn_count : 0;
  }
  // The node's IPv4 port as its last bind left it.
  std::string v4_port() const {
    const std::string ports = read_file(env.kyt_home() / "scratch" / "net" / "ports");
    const auto at = ports.find("v4 ");
    EXPECT_NE(at, std::string::npos) << ports;
    return at == std::string::npos ? "0" : ports.substr(at + 3, ports.find('\n', at) - at - 3);
  }
  // The node's dial address: its id and its IPv4 port at `ip`.
  json::Value dial_addr(const std::string& ip = "127.0.0.1") {
    return *json::parse(R"({"id":")" + id() + R"(","addrs":[{"Ip":")" + ip + ":" + v4_port() + R"("}]})");
  }
  std::string log() const { return read_file(env.kyt_home() / "logs" / "daemon.stderr.log"); }

  // Gives this home the subnets (and seeds) of `subnets`, as a finished
  // pairing leaves them.
  void hold(const store::SubnetStore& subnets) {
    std::filesystem::create_directories(identity());
    ASSERT_TRUE(subnets.save_to(identity() / "subnet.json"));
  }
  // Lists `ids` as members of subnet "home" in this home's roster.
  void list_members(const std::vector<std::string>& ids) {
    ASSERT_TRUE(store::RosterStore::update_at(identity() / "roster.json", [&](store::RosterStore& r) {
      for (const auto& id : ids) r.upsert_member("home", id, "", "", std::nullopt, "1", 0);
      return true;
    }));
  }
  store::RosterStore roster() const { return store::RosterStore::load_from(identity() / "roster.json"); }
  // Remembers where `peer` answers, as its pairing recorded it.
  void remember_address_of(DaemonHome& peer) {
    ASSERT_TRUE(store::PeerAddrStore::record(identity() / "peer-addrs.json", peer.id(), peer.dial_addr()));
  }
  // Replaces the registry snapshot of subnet `subnet` with `registry`.
  void write_snapshot(const std::string& subnet, const proto::SubnetRegistry& registry) {
    std::filesystem::create_directories(registry_dir());
    std::ofstream(registry_dir() / (subnet + ".json")) << proto::subnet_registry_text(registry);
  }
};

// Daemon settings that leave the presence events to the test: no peer pump.
inline constexpr std::string_view kNoPump = R"({"peer_pump":false})";

// Starts `a` in namespace `ns.first` and `b` in `ns.second` with the settings
// `daemon_json`, as a finished pairing leaves them: both hold subnet "home"
// and list each other as members.
inline void start_paired_in_namespaces(DaemonHome& a, DaemonHome& b, const VethNamespaces& ns,
                                       std::string_view daemon_json = kNoPump) {
  store::SubnetStore shared;
  ASSERT_TRUE(shared.create("home"));
  a.hold(shared);
  b.hold(shared);
  a.configure(daemon_json);
  b.configure(daemon_json);
  ASSERT_NO_FATAL_FAILURE(a.start(ns.first));
  ASSERT_NO_FATAL_FAILURE(b.start(ns.second));
  const std::string a_id = a.id(), b_id = b.id();
  a.list_members({a_id, b_id});
  b.list_members({a_id, b_id});
}

// Starts `a` and `b` on loopback as a finished pairing leaves them: both
// hold subnet "home", list each other as members and know where the other
// answers.
inline void start_paired_on_loopback(DaemonHome& a, DaemonHome& b) {
  store::SubnetStore shared;
  ASSERT_TRUE(shared.create("home"));
  a.hold(shared);
  b.hold(shared);
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  const std::string a_id = a.id(), b_id = b.id();
  a.list_members({a_id, b_id});
  b.list_members({a_id, b_id});
  b.remember_address_of(a);
  a.remember_address_of(b);
}

// A pids cgroup that caps one process at the tasks it runs now, so it can
// start no further thread until `lift`. The process goes back to the root
// group, and the group is removed, when the cap ends.
class PidsCap {
 public:
  // Makes the group "kyt-<tag>-<test pid>"; `made` says whether it could.
  explicit PidsCap(std::string_view tag)
      : group_(root() / ("kyt-" + std::string(tag) + "-" + std::to_string(::getpid()))) {
    std::error_code ec;
    made_ = std::filesystem::is_directory(root()) && std::filesystem::create_directory(group_, ec) && !ec;
  }
  ~PidsCap() {
    if (pid_) (void)write(root() / "cgroup.procs", std::to_string(*pid_));
    std::error_code ec;
    if (made_) std::filesystem::remove(group_, ec);
  }
  PidsCap(const PidsCap&) = delete;
  PidsCap& operator=(const PidsCap&) = delete;

  bool made() const { return made_; }
  // Moves `pid` into the group and limits the group to its current tasks
  // less `below` (the tasks it has keep running; a new one starts only once
  // more than `below` of them ended, so a thread ending by chance frees no
  // place).
  bool cap(platform::Pid pid, unsigned below = 0) {
    if (!made_ || !write(group_ / "cgroup.procs", std::to_string(pid))) return false;
    pid_ = pid;
    const unsigned long current = std::stoul("0" + read_file(group_ / "pids.current"));
    return write(group_ / "pids.max", std::to_string(current > below + 1 ? current - below : 1));
  }
  // Moves `pid` into the group and lets it start no task at all: the tasks
  // it has keep running, and however many of them end (a connection's thread
  // finishing just after the cap, say) none frees a place.
  bool shut(platform::Pid pid) {
    if (!made_ || !write(group_ / "cgroup.procs", std::to_string(pid))) return false;
    pid_ = pid;
    return write(group_ / "pids.max", "1");
  }
  // Lets the process start threads again.
  bool lift() { return write(group_ / "pids.max", "max"); }

 private:
  static std::filesystem::path root() { return "/sys/fs/cgroup/pids"; }
  static bool write(const std::filesystem::path& p, const std::string& v) {
    std::ofstream out(p);
    out << v;
    out.flush();
    return out.good();
  }
  std::filesystem::path group_;
  bool made_ = false;
  std::optional<platform::Pid> pid_;
};

}  // namespace kyt::testing
