#pragma once
// Two network namespaces joined by a veth pair, for tests and benchmarks that
// put two nodes on either side of a real link; several namespaces joined
// through a bridge, for three or more nodes on one link; and a helper that
// runs code on a thread inside one of them.
#include <fcntl.h>
#include <sched.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "kyt-platform/unique_fd.h"
#include "test-support/abort_cleanup.h"

namespace kyt::testing {

struct VethOptions {
  // The IPv4 /24 both ends sit in: the first namespace at <prefix>.1, the
  // second at <prefix>.2.
  std::string ipv4_prefix = "10.77.0";
  // When set, an IPv6 /64 as well: <prefix>1 and <prefix>2 ("fd77::").
  std::string ipv6_prefix;
  // One or two letters that tell a caller's namespaces and interfaces apart
  // in `ip netns` listings.
  std::string tag = "t";
};

// Both namespaces get their loopback up; the names carry the process id and
// a per-process count, so instances never collide within or across test
// programs. `ok` is false where the system refuses (not root, no "ip"), with
// `skip_reason` saying why; the namespaces go away with the object.
class VethNamespaces {
 public:
  std::string first, second;
  std::string first_ip, second_ip;
  std::string first_ip6, second_ip6;  // empty without an IPv6 prefix
  bool ok = false;
  std::string skip_reason;

  explicit VethNamespaces(const VethOptions& options = {});
  ~VethNamespaces() { remove(); }
  VethNamespaces(const VethNamespaces&) = delete;
  VethNamespaces& operator=(const VethNamespaces&) = delete;

  // Deletes both namespaces (and so the veth pair) now; later calls do
  // nothing.
  void remove();

 private:
  AbortCleanup abort_cleanup_{[this] { remove(); }};
};

struct BridgeOptions {
  // The IPv4 /24 the nodes sit in: node i (from 0) at <prefix>.<i+1>.
  std::string ipv4_prefix = "10.78.0";
  std::size_t nodes = 3;
  // As in VethOptions.
  std::string tag = "t";
};

// Several nodes on one link: each node a namespace with a veth to a bridge
// that sits in a namespace of its own, so every node reaches every other
// (and none reaches this machine's own namespace). Loopback is up in every
// node. `ok` and `skip_reason` as for VethNamespaces. Whatever was made is
// removed with the object, and at once when the set-up fails half way.
class BridgedNamespaces {
 public:
  std::vector<std::string> nodes;  // namespace names
  std::vector<std::string> ips;    // the address of each node
  std::string bridge;              // the namespace that holds the bridge
  bool ok = false;
  std::string skip_reason;

  explicit BridgedNamespaces(const BridgeOptions& options = {});
  ~BridgedNamespaces();
  BridgedNamespaces(const BridgedNamespaces&) = delete;
  BridgedNamespaces& operator=(const BridgedNamespaces&) = delete;

 private:
  void remove_all();
  std::vector<std::string> made_;  // namespaces, in the order they were made
  std::string loose_link_;         // a veth still in this namespace, if any
  AbortCleanup abort_cleanup_{[this] { remove_all(); }};
};

// Runs `f` on a new thread that has entered network namespace `ns` (a name
// under /run/netns) and returns its result; threads `f` starts stay in that
// namespace. Throws when the namespace cannot be entered.
template <class F>
auto in_netns(const std::string& ns, F f) {
  return std::async(std::launch::async, [ns, f]() mutable {
           platform::UniqueFd fd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
           if (!fd || ::setns(fd.get(), CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
           return f();
         })
      .get();
}

// True when the loopback is this program's only network interface (a
// private network namespace): nothing a daemon sends can leave the machine,
// and changing the interfaces touches nothing else.
bool loopback_only();

}  // namespace kyt::testing
