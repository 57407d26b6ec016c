#pragma once
// A cluster of nodes for end-to-end scenarios: each node is a network
// namespace of its own (see NodeNetwork), with its own data home, runtime
// folder and daemon, and is driven only through the real `kyt` binary run
// inside its namespace. Without namespaces every node shares this program's
// network on its own port: the scenarios run the same, only the partitions
// and the lossy path are unavailable.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/node_network.h"
#include "kyt-platform/process_facts.h"
#include "test-support/abort_cleanup.h"
#include "test-support/kyt_env.h"
#include "test-support/lossy_udp_forwarder.h"
#include "test-support/run_process.h"
#include "test-support/veth_namespaces.h"

namespace kyt::e2e {

using testing::ProcessResult;

// Daemon settings for scenarios: short pump periods so that gossip takes a
// second or two, relays off.
inline constexpr std::string_view kFastPumps =
    R"({"relay":"disabled","registry_pump_period_ms":500,"notif_pump_period_ms":500,"sync_pull_period_ms":1000})";

// A `kyt` that runs in the background inside a node (a listener, a hosted
// run, an attach): standard output and error go to files the test reads
// while it runs.
class NodeProcess {
 public:
  NodeProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::filesystem::path& dir, const std::filesystem::path& stdin_file);
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  std::string out() const;
  std::string err() const;
  // Polls until standard output (error) holds `text`, or `limit` passes.
  bool wait_out(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool wait_err(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits for the exit, up to `limit`; the exit code, or -1 (signal, or
  // still running).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool running();
  pid_t pid() const { return pid_; }
  // SIGKILL, then reaps.
  void kill();

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  // A test program aborted on a time-out ends it too.
  testing::AbortCleanup abort_cleanup_{[this] {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }};
};

class Node {
 public:
  // `netns` empty: the node runs in this program's own network.
  Node(std::string name, std::string netns, std::string ip);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& name() const { return name_; }  // its machine name (COMPUTERNAME)
  const std::string& netns() const { return netns_; }
  const std::string& ip() const { return ip_; }
  void set_ip(std::string ip) { ip_ = std::move(ip); }
  const testing::KytEnv& env() const { return env_; }
  std::filesystem::path home() const { return env_.kyt_home(); }

  // `kyt <args>` inside the node with its environment (plus `extra`).
  ProcessResult kyt(const std::vector<std::string>& args, std::optional<std::string> stdin_text = std::nullopt,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30),
                    const testing::EnvOverrides& extra = {}) const;
  // `kyt <args>` in the background inside the node; its files go to a
  // fresh folder named after `label` under the node's root.
  std::unique_ptr<NodeProcess> background(const std::vector<std::string>& args, const std::string& label,
                                          const std::filesystem::path& stdin_file = "/dev/null") const;

  // Writes the daemon's settings (daemon.json), read when it starts.
  void configure(std::string_view daemon_json) const;
  // `kyt daemon start`; the result (exit 0 and "DAEMON_STARTED" expected).
  ProcessResult start();
  // `kyt daemon stop`, then whatever is left of the old tree killed.
  ProcessResult stop();
  ProcessResult restart();

  // The broker's pid (daemon.pid), and its brain child's; 0 when none.
  std::uint32_t broker_pid() const;
  std::uint32_t brain_pid() const;
  // kill -9 of the broker (its brain ends with it) or of the brain alone
  // (the broker respawns it). Whether there was one to kill.
  bool kill_broker();
  bool kill_brain();

  // This node's id (64 hex digits) as its daemon reports it; "" when the
  // daemon does not answer.
  std::string node_id() const;
  // The UDP port its daemon's network endpoint bound (IPv4), 0 when unknown.
  std::uint16_t port() const;
  // Asks this node's daemon to connect to node `id` at `ip_port`; empty, or
  // why it failed. Later exchanges with that node reuse the connection
  // while it lives.
  std::string connect(const std::string& id, const std::string& ip_port) const;
  // The daemon's log (what broker and brain wrote on standard error).
  std::string log() const;

 private:
  std::vector<std::string> command_env(const testing::EnvOverrides& extra) const;
  std::vector<std::string> prefix() const;  // ip netns exec <ns>, or nothing

  std::string name_, netns_, ip_;
  testing::KytEnv env_;
  bool started_ = false;
  mutable int background_count_ = 0;
  // A test program aborted on a time-out ends the daemon too.
  testing::AbortCleanup abort_cleanup_{[this] {
    if (const std::uint32_t broker = broker_pid()) platform::kill_process_tree(broker);
  }};
};

struct ClusterOptions {
  std::size_t nodes = 3;
  // The node names (COMPUTERNAME): "alpha", "beta", "gamma", ... by default.
  std::vector<std::string> names;
  // The /24 of the bridge; distinct per cluster alive at once.
  std::string ipv4_prefix = "10.91.0";
  // Written as every node's daemon.json before it starts.
  std::string daemon_json = std::string(kFastPumps);
  // Start every daemon at once.
  bool start = true;
};

class Cluster {
 public:
  explicit Cluster(const ClusterOptions& options = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  Node& operator[](std::size_t i) { return *nodes_.at(i); }
  std::size_t size() const { return nodes_.size(); }
  // Each node its own namespace (else all on this program's loopback).
  bool namespaced() const { return net_.namespaced(); }
  // Empty, or why the nodes share this program's network.
  const std::string& fallback_reason() const { return net_.fallback_reason(); }
  // Every node's daemon started (each start's failure, if any, in `error`).
  bool started() const { return start_error_.empty(); }
  const std::string& start_error() const { return start_error_; }

  // Cuts the path between nodes `a` and `b` both ways (blackhole routes in
  // both namespaces), or puts it back. False without namespaces.
  bool partition(std::size_t a, std::size_t b);
  bool heal(std::size_t a, std::size_t b);
  // Takes node `i` off the link altogether, or puts it back.
  bool isolate(std::size_t i);
  bool rejoin(std::size_t i);

  // Puts the path from node `from` to node `to` through a lossy forwarder
  // on the link: the direct path between them is cut, `from`'s daemon is
  // started afresh (no connection left) and connects to `to` through the
  // forwarder, whose faults the caller switches while it runs. Null (with
  // `why`) where it cannot be done: without namespaces, or a failed step.
  std::unique_ptr<testing::LossyUdpForwarder> lossy_path(std::size_t from, std::size_t to,
                                                         const testing::PathFaults& faults, std::string& why);

  // Every node's log, labelled, for failure messages.
  std::string logs() const;

 private:
  NodeNetwork net_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::string start_error_;
  std::string ipv4_prefix_;
  bool bridge_addressed_ = false;
};

// `kyt subnet show-code <subnet>` on `node`: the current 6-digit code, or
// "" when none is shown.
std::string current_code(const Node& node, const std::string& subnet);

// How many times `needle` occurs in `text`, apart.
std::size_t occurrences(std::string_view text, std::string_view needle);

}  // namespace kyt::e2e
