/*
 * Builds network namespaces joined by veth pairs by running `ip` commands, and takes them down
 * again. Both constructors draw a suffix from one shared counter, then run their commands in
 * order, stop at the first failure and report through `ok` and `skip_reason`. A half-made
 * VethNamespaces keeps its pieces until remove(), which its destructor calls, while a half-made
 * BridgedNamespaces clears them before its constructor returns.
 */
#include "test-support/veth_namespaces.h"

#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace kyt::testing {
namespace {

// The shell parses `cmd`, so tags and prefixes pasted into it must be plain words. Only exit
// status 0 counts as success, and the output is dropped.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::atomic<int> made{0};

}  // namespace

VethNamespaces::VethNamespaces(const VethOptions& options) {
  // Process 1234's first object gets "1234x0", so tag "t" gives namespace "kytA1234x0" and
  // interface "ta1234x0".
  const std::string unique = std::to_string(::getpid()) + "x" + std::to_string(made++);
  first = "ky" + options.tag + "A" + unique;
  second = "ky" + options.tag + "B" + unique;
  // Interface names stay within IFNAMSIZ: tag, a letter, pid and count.
  const std::string va = options.tag + "a" + unique, vb = options.tag + "b" + unique;
  first_ip = options.ipv4_prefix + ".1";
  second_ip = options.ipv4_prefix + ".2";
  if (!sh("ip netns add " + first)) {
    // An empty `first` turns remove() into a no-op.
    first.clear();
    second.clear();
    skip_reason = "ip netns unavailable";
    return;
  }
  // Addresses come after the moves because an interface loses its addresses when it changes
  // namespace.
  ok = sh("ip netns add " + second) && sh("ip link add " + va + " type veth peer name " + vb) &&
       sh("ip link set " + va + " netns " + first) && sh("ip link set " + vb + " netns " + second) &&
       sh("ip -n " + first + " addr add " + first_ip + "/24 dev " + va) &&
       sh("ip -n " + second + " addr add " + second_ip + "/24 dev " + vb);
  if (ok && !options.ipv6_prefix.empty()) {
    first_ip6 = options.ipv6_prefix + "1";
    second_ip6 = options.ipv6_prefix + "2";
    // With nodad the addresses skip duplicate detection and are usable without that wait.
    ok = sh("ip -n " + first + " addr add " + first_ip6 + "/64 dev " + va + " nodad") &&
         sh("ip -n " + second + " addr add " + second_ip6 + "/64 dev " + vb + " nodad");
  }
  ok = ok && sh("ip -n " + first + " link set lo up") && sh("ip -n " + second + " link set lo up") &&
       sh("ip -n " + first + " link set " + va + " up") && sh("ip -n " + second + " link set " + vb + " up");
  if (!ok) skip_reason = "could not set up the veth pair";
}

void VethNamespaces::remove() {
  if (first.empty()) return;
  (void)sh("ip netns del " + first);
  (void)sh("ip netns del " + second);
  first.clear();
  second.clear();
}

BridgedNamespaces::BridgedNamespaces(const BridgeOptions& options) {
  const std::string unique = std::to_string(::getpid()) + "x" + std::to_string(made++);
  bridge = "ky" + options.tag + "Br" + unique;
  if (!sh("ip netns add " + bridge)) {
    bridge.clear();
    skip_reason = "ip netns unavailable";
    return;
  }
  // Recorded as soon as it exists, so remove_all() finds it whichever later step fails.
  made_.push_back(bridge);
  ok = sh("ip -n " + bridge + " link add br0 type bridge") && sh("ip -n " + bridge + " link set br0 up") &&
       sh("ip -n " + bridge + " link set lo up");
  for (std::size_t i = 0; ok && i < options.nodes; ++i) {
    const std::string n = std::to_string(i);
    const std::string ns = "ky" + options.tag + "N" + n + "x" + unique;
    // Interface names stay within IFNAMSIZ: tag, a letter, the node, pid and count.
    const std::string node_end = options.tag + "n" + n + "x" + unique;
    const std::string bridge_end = options.tag + "p" + n + "x" + unique;
    const std::string ip = options.ipv4_prefix + "." + std::to_string(i + 1);
    if (!sh("ip netns add " + ns)) {
      ok = false;
      break;
    }
    made_.push_back(ns);
    nodes.push_back(ns);
    ips.push_back(ip);
    ok = sh("ip link add " + node_end + " type veth peer name " + bridge_end);
    if (!ok) break;
    // Set until both ends have moved. If only the first move worked, deleting the link by name
    // fails quietly, and deleting the node's namespace removes the pair.
    loose_link_ = node_end;
    ok = sh("ip link set " + node_end + " netns " + ns) && sh("ip link set " + bridge_end + " netns " + bridge);
    if (!ok) break;
    loose_link_.clear();
    ok = sh("ip -n " + bridge + " link set " + bridge_end + " master br0") &&
         sh("ip -n " + bridge + " link set " + bridge_end + " up") &&
         sh("ip -n " + ns + " addr add " + ip + "/24 dev " + node_end) && sh("ip -n " + ns + " link set lo up") &&
         sh("ip -n " + ns + " link set " + node_end + " up");
  }
  if (!ok) {
    skip_reason = "could not set up the bridged namespaces";
    // `nodes`, `ips` and `bridge` keep their values for the caller to inspect.
    remove_all();
  }
}

BridgedNamespaces::~BridgedNamespaces() { remove_all(); }

void BridgedNamespaces::remove_all() {
  // A veth made but not yet moved lives in this namespace: deleting one end
  // removes the pair. Deleting a namespace removes the veths inside it.
  if (!loose_link_.empty()) (void)sh("ip link del " + loose_link_);
  loose_link_.clear();
  // Newest first, so the bridge's namespace goes last.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)sh("ip netns del " + *it);
  made_.clear();
}

bool loopback_only() {
  struct if_nameindex* names = ::if_nameindex();
  // A failed listing counts as not private.
  if (!names) return false;
  bool only_lo = true;
  // The array ends at an entry with index 0.
  for (struct if_nameindex* n = names; n->if_index != 0; ++n) only_lo = only_lo && std::string_view(n->if_name) == "lo";
  ::if_freenameindex(names);
  return only_lo;
}

}  // namespace kyt::testing
