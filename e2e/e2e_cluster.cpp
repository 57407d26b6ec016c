/*
 * Runs several kyt nodes on one machine for end-to-end tests, each with its own home and, where
 * namespaces are in use, its own network namespace. The cluster configures every node before it
 * starts the first, and tears the nodes down before the network under them. Commands are run as
 * kyt processes with the node's environment, while ids and dials go straight to the broker's
 * socket, and pids, ports and logs are read from files under the node's home. Network faults are
 * routes and link states set from outside with `ip`, so the daemons under test take no part in
 * them. Most failures come back as an empty string, 0, false or null, not as exceptions.
 */
#include "e2e/e2e_cluster.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "kyt-ipc/broker_client.h"
#include "kyt-json/json_reader.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_socket_names.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"
#include "test-support/veth_namespaces.h"

namespace kyt::e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kIp = "/usr/sbin/ip";

bool run_ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kIp};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessOptions options;
  options.env = testing::clean_env();
  return testing::run_process(argv, options).exited_with(0);
}

// The one interface of a node's namespace that is not the loopback.
std::string link_of(const std::string& ns) {
  testing::ProcessOptions options;
  options.env = testing::clean_env();
  const auto r = testing::run_process({kIp, "-n", ns, "-o", "link", "show"}, options);
  for (const auto& line : testing::lines_of(r.out)) {
    // "2: name@if5: <...> ..."
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    // For "2: name@if5: <...>" the first ": " is at 1, so the text from 3 up to the next colon is
    // "name@if5", and cutting at '@' leaves "name". A name without '@' is kept whole, as find then
    // gives npos.
    std::string name = line.substr(colon + 2, line.find(':', colon + 2) - colon - 2);
    name = name.substr(0, name.find('@'));
    if (name != "lo") return name;
  }
  // Also reached when `ip` failed and printed nothing; isolate() and rejoin() take the empty name
  // as failure.
  return "";
}

// Reads the whole file again at each look, so text written before the call counts too.
bool wait_text_in(const fs::path& file, std::string_view text, std::chrono::milliseconds limit) {
  return testing::eventually([&] { return testing::read_file(file).find(text) != std::string::npos; }, limit);
}

}  // namespace

// Counts matches that do not overlap: "aa" is found once in "aaa". An empty needle must return
// early, since the search would never move forward.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  if (needle.empty()) return 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// --- NodeProcess ---

NodeProcess::NodeProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const fs::path& dir, const fs::path& stdin_file)
    : out_(dir / "out.txt"), err_(dir / "err.txt") {
  // The folder must exist before the spawn, which opens both output files inside it.
  fs::create_directories(dir);
  // A kyt command whose environment does not pass private_kyt_env() is not spawned at all, and no
  // output files are made.
  if (testing::starts_kyt(argv) && !testing::private_kyt_env(env)) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn wants arrays of mutable char pointers ending in null. The pointers lead into these
  // copies, so both vectors must stay unchanged until the spawn returns.
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  // There is no PATH search here, so argv[0] has to be a path. On failure pid_ becomes -1, which
  // the other methods read as no process.
  if (::posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

NodeProcess::~NodeProcess() { kill(); }

std::string NodeProcess::out() const { return testing::read_file(out_); }
std::string NodeProcess::err() const { return testing::read_file(err_); }
bool NodeProcess::wait_out(std::string_view text, std::chrono::milliseconds limit) const {
  return wait_text_in(out_, text, limit);
}
bool NodeProcess::wait_err(std::string_view text, std::chrono::milliseconds limit) const {
  return wait_text_in(err_, text, limit);
}

// Gives the exit code, or -1 when the child died by a signal, the limit ran out or there is no
// child to wait for. After a timeout pid_ is kept, so a later call can wait again; once the child
// is reaped its code is not given a second time.
int NodeProcess::wait(std::chrono::milliseconds limit) {
  int code = -1;
  testing::eventually(
      [&] {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      },
      limit);
  return code;
}

// Reaps a child that has ended and drops its status, so a wait() after this has returned false
// gives -1. Call wait() first where the exit code matters.
bool NodeProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// The blocking waitpid leaves no zombie, and clearing pid_ keeps a later call from signalling a
// number the system has given to another process. Only the child itself is signalled, not
// processes it started.
void NodeProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// --- Node ---

Node::Node(std::string name, std::string netns, std::string ip)
    : name_(std::move(name)), netns_(std::move(netns)), ip_(std::move(ip)) {}

Node::~Node() {
  if (!started_) return;
  (void)stop();
}

// Later settings win: the clean environment, then the node's own overrides, then the name and
// launch rung, then `extra`, which can therefore replace any of them.
std::vector<std::string> Node::command_env(const testing::EnvOverrides& extra) const {
  testing::EnvOverrides vars = env_.overrides();
  vars["COMPUTERNAME"] = name_;
  // A daemon started on demand stays a child of this node's processes, so
  // it stays in the node's namespace.
  vars["KYT_FORCE_LAUNCH_RUNG"] = "injob";
  for (const auto& [k, v] : extra) vars[k] = v;
  return testing::apply_env(testing::clean_env(), vars);
}

std::vector<std::string> Node::prefix() const {
  if (netns_.empty()) return {};
  // Only the network namespace is entered (`ip netns exec` also makes a
  // mount namespace per run, which costs more than kyt itself).
  return {"/usr/bin/nsenter", "--net=/run/netns/" + netns_, "--"};
}

// In a namespace the command line becomes nsenter, its options, "--", the kyt binary and `args`;
// without one it starts at the kyt binary.
ProcessResult Node::kyt(const std::vector<std::string>& args, std::optional<std::string> stdin_text,
                        std::chrono::milliseconds timeout, const testing::EnvOverrides& extra) const {
  std::vector<std::string> argv = prefix();
  argv.push_back(testing::kyt_binary().string());
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessOptions options;
  options.env = command_env(extra);
  options.stdin_text = std::move(stdin_text);
  options.timeout = timeout;
  return testing::run_process(argv, options);
}

std::unique_ptr<NodeProcess> Node::background(const std::vector<std::string>& args, const std::string& label,
                                              const fs::path& stdin_file) const {
  std::vector<std::string> argv = prefix();
  argv.push_back(testing::kyt_binary().string());
  argv.insert(argv.end(), args.begin(), args.end());
  // One counter serves all labels, so runs labelled "a", "b" and "a" get a-1, b-2 and a-3, and
  // none overwrites another's output.
  const fs::path dir = env_.root() / "bg" / (label + "-" + std::to_string(++background_count_));
  return std::make_unique<NodeProcess>(argv, command_env({}), dir, stdin_file);
}

void Node::configure(std::string_view daemon_json) const {
  fs::create_directories(home());
  std::ofstream(home() / "daemon.json", std::ios::trunc) << daemon_json;
}

ProcessResult Node::start() {
  auto r = kyt({"daemon", "start"});
  // Set whatever the result, so the destructor also runs a stop after a start that reported
  // failure.
  started_ = true;
  return r;
}

ProcessResult Node::stop() {
  // Read before the stop, because broker_pid() gives 0 once the broker is gone. The tree kill then
  // ends what the command left running; the result returned is the command's alone.
  const std::uint32_t broker = broker_pid();
  auto r = kyt({"daemon", "stop", "--force"});
  if (broker != 0) platform::kill_process_tree(broker);
  return r;
}

ProcessResult Node::restart() {
  (void)stop();
  return start();
}

// A missing or empty file, text that is no number and a pid no longer alive all give 0, so a stale
// file left by a killed broker does not count as a running one.
std::uint32_t Node::broker_pid() const {
  const std::string text = testing::read_file(home() / "daemon.pid");
  std::uint32_t pid = 0;
  try {
    pid = text.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(text));
  } catch (...) {
    return 0;
  }
  return pid != 0 && platform::pid_alive(pid) ? pid : 0;
}

std::uint32_t Node::brain_pid() const {
  const std::uint32_t broker = broker_pid();
  if (broker == 0) return 0;
  for (platform::Pid child : platform::descendant_pids(broker)) {
    const std::string cmdline = testing::read_file("/proc/" + std::to_string(child) + "/cmdline");
    // /proc separates arguments with NUL bytes. The length 12 (6 + 1 + 5) is needed because a
    // plain C string would end at the NUL and match any command line holding "daemon".
    if (cmdline.find(std::string("daemon\0brain", 12)) != std::string::npos) return child;
  }
  return 0;
}

// True means a broker was found and its tree signalled; the wait for its end is bounded at ten
// seconds.
bool Node::kill_broker() {
  const std::uint32_t pid = broker_pid();
  if (pid == 0) return false;
  // The whole tree: the brain and hosted programs die with the broker's job.
  platform::kill_process_tree(pid);
  testing::eventually([&] { return !platform::pid_alive(pid); }, 10s);
  return true;
}

// Only the brain is signalled, the broker is left running, and the call does not wait for the
// brain to end.
bool Node::kill_brain() {
  const std::uint32_t pid = brain_pid();
  if (pid == 0) return false;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  return true;
}

std::string Node::node_id() const {
  auto client = daemon::BrokerClient::connect_with_reader_in(
      env_.runtime_dir() / "kyt", proto::socket_names_for(home()).broker, std::chrono::seconds(10));
  if (!client) return "";
  auto status = client->net_status();
  return status && status->node_id_hex ? *status->node_id_hex : "";
}

std::uint16_t Node::port() const {
  const std::string ports = testing::read_file(home() / "scratch" / "net" / "ports");
  const auto at = ports.find("v4 ");
  if (at == std::string::npos) return 0;
  try {
    // From "v4 41234" the text after the three characters "v4 " is parsed, giving 41234; stoul
    // stops at the first character that is not a digit.
    return static_cast<std::uint16_t>(std::stoul(ports.substr(at + 3)));
  } catch (...) {
    return 0;
  }
}

// Returns an empty string on success and otherwise the reason. Both arguments go into the JSON
// unescaped, so neither may hold a quote or backslash.
std::string Node::connect(const std::string& id, const std::string& ip_port) const {
  auto client = daemon::BrokerClient::connect_with_reader_in(
      env_.runtime_dir() / "kyt", proto::socket_names_for(home()).broker, std::chrono::seconds(10));
  if (!client) return "no broker: " + client.error().message;
  auto addr = json::parse(R"({"id":")" + id + R"(","addrs":[{"Ip":")" + ip_port + R"("}]})");
  if (!addr) return "bad address";
  auto dialed = client->net_dial(*addr);
  if (!dialed) return dialed.error().message;
  // A dial that succeeds can still have reached another node, so the id that answered is compared
  // with the one asked for.
  return dialed->remote_id_hex == id ? "" : "answered by " + dialed->remote_id_hex;
}

std::string Node::log() const { return testing::read_file(home() / "logs" / "daemon.stderr.log"); }

// --- Cluster ---

Cluster::Cluster(const ClusterOptions& options)
    : net_(options.nodes, options.ipv4_prefix, "e"), ipv4_prefix_(options.ipv4_prefix) {
  // Names from the options come first, then this list by the same index; the node at index 6
  // without a given name is "node6".
  static const char* const kNames[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
  for (std::size_t i = 0; i < options.nodes; ++i) {
    const std::string name =
        i < options.names.size() ? options.names[i] : (i < std::size(kNames) ? kNames[i] : "node" + std::to_string(i));
    nodes_.push_back(std::make_unique<Node>(name, net_.netns(i), net_.ip(i)));
  }
  for (auto& node : nodes_) node->configure(options.daemon_json);
  if (!options.start) return;
  for (auto& node : nodes_) {
    auto r = node->start();
    // A failed start is noted and the remaining nodes are still started; the constructor does not
    // throw for it.
    if (!r.exited_with(0)) start_error_ += node->name() + ": " + r.describe() + "\n";
  }
}

Cluster::~Cluster() {
  // Daemons first, then the namespaces they ran in.
  nodes_.clear();
}

// A /32 blackhole is more specific than the subnet's route, so it drops traffic to that one node
// and leaves the others reachable. Adding a route that exists fails, so cutting the same pair
// twice returns false.
bool Cluster::partition(std::size_t a, std::size_t b) {
  if (!namespaced()) return false;
  const Node &na = *nodes_.at(a), &nb = *nodes_.at(b);
  return run_ip({"-n", na.netns(), "route", "add", "blackhole", nb.ip() + "/32"}) &&
         run_ip({"-n", nb.netns(), "route", "add", "blackhole", na.ip() + "/32"});
}

bool Cluster::heal(std::size_t a, std::size_t b) {
  if (!namespaced()) return false;
  const Node &na = *nodes_.at(a), &nb = *nodes_.at(b);
  // Both deletions run before the results are joined, so a failure on one side does not keep the
  // other side's route in place.
  const bool one = run_ip({"-n", na.netns(), "route", "del", "blackhole", nb.ip() + "/32"});
  const bool two = run_ip({"-n", nb.netns(), "route", "del", "blackhole", na.ip() + "/32"});
  return one && two;
}

// Cuts the node off from all others at once, unlike partition(), which works on one pair.
bool Cluster::isolate(std::size_t i) {
  if (!namespaced()) return false;
  const std::string link = link_of(nodes_.at(i)->netns());
  return !link.empty() && run_ip({"-n", nodes_.at(i)->netns(), "link", "set", link, "down"});
}

bool Cluster::rejoin(std::size_t i) {
  if (!namespaced()) return false;
  // The link is found although it is down, since `ip link show` lists such links too.
  const std::string link = link_of(nodes_.at(i)->netns());
  return !link.empty() && run_ip({"-n", nodes_.at(i)->netns(), "link", "set", link, "up"});
}

// The order matters: the target's id and port are read first, the forwarder is up before the
// direct path is cut, and `from` restarts after the cut so that it keeps no connection made over
// the direct path. The caller owns the forwarder; null comes with the reason in `why`.
std::unique_ptr<testing::LossyUdpForwarder> Cluster::lossy_path(std::size_t from, std::size_t to,
                                                                 const testing::PathFaults& faults, std::string& why) {
  if (!namespaced()) {
    why = "no namespaces: " + fallback_reason();
    return nullptr;
  }
  Node &a = *nodes_.at(from), &b = *nodes_.at(to);
  const std::string b_id = b.node_id();
  const std::uint16_t b_port = b.port();
  if (b_id.empty() || b_port == 0) {
    why = b.name() + " has no id or port";
    return nullptr;
  }
  // The forwarder sits in the bridge's namespace, on an address of the
  // node's /24 given to the bridge itself.
  const std::string hop = ipv4_prefix_ + ".254";
  // The address is added once per cluster, as adding it again would fail; later lossy paths share
  // it.
  if (!bridge_addressed_) {
    bridge_addressed_ = run_ip({"-n", net_.bridge().bridge, "addr", "add", hop + "/24", "dev", "br0"});
    if (!bridge_addressed_) {
      why = "could not address the bridge";
      return nullptr;
    }
  }
  std::unique_ptr<testing::LossyUdpForwarder> forwarder;
  try {
    // A socket belongs to the network namespace it was created in, so the forwarder has to be
    // constructed inside the bridge's.
    forwarder = testing::in_netns(net_.bridge().bridge, [&] {
      return std::make_unique<testing::LossyUdpForwarder>(b.ip(), b_port, faults, hop);
    });
  } catch (const std::exception& e) {
    why = std::string("forwarder: ") + e.what();
    return nullptr;
  }
  // Only the two nodes' own addresses are blackholed, so both still reach the forwarder at .254.
  if (!partition(from, to)) {
    why = "could not cut the direct path";
    return nullptr;
  }
  if (auto r = a.restart(); !r.exited_with(0)) {
    why = a.name() + " did not start again: " + r.describe();
    return nullptr;
  }
  // The first attempt may meet a daemon whose network is still binding.
  std::string failed;
  // Each try overwrites `failed`, so after the limit it holds the last reason.
  testing::eventually([&] { return (failed = a.connect(b_id, forwarder->address())).empty(); }, 30s);
  if (!failed.empty()) {
    why = a.name() + " could not connect through the forwarder: " + failed;
    return nullptr;
  }
  return forwarder;
}

std::string Cluster::logs() const {
  std::string out;
  for (const auto& node : nodes_) out += "--- " + node->name() + " daemon log:\n" + node->log();
  return out;
}

std::string current_code(const Node& node, const std::string& subnet) {
  auto shown = node.kyt({"--json", "subnet", "show-code", subnet});
  const auto at = shown.out.find("\"code\": \"");
  // The searched text is 9 characters long, so from "code": "ABC123" the six characters after it
  // give ABC123. The match depends on the single space after the colon.
  return at == std::string::npos ? "" : shown.out.substr(at + 9, 6);
}

}  // namespace kyt::e2e
