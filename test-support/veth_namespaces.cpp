#include "test-support/veth_namespaces.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace kyt::testing {
namespace {

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::atomic<int> made{0};

}  // namespace

VethNamespaces::VethNamespaces(const VethOptions& options) {
  const std::string unique = std::to_string(::getpid()) + "x" + std::to_string(made++);
  first = "ky" + options.tag + "A" + unique;
  second = "ky" + options.tag + "B" + unique;
  // Interface names stay within IFNAMSIZ: tag, a letter, pid and count.
  const std::string va = options.tag + "a" + unique, vb = options.tag + "b" + unique;
  first_ip = options.ipv4_prefix + ".1";
  second_ip = options.ipv4_prefix + ".2";
  if (!sh("ip netns add " + first)) {
    first.clear();
    second.clear();
    skip_reason = "ip netns unavailable";
    return;
  }
  ok = sh("ip netns add " + second) && sh("ip link add " + va + " type veth peer name " + vb) &&
       sh("ip link set " + va + " netns " + first) && sh("ip link set " + vb + " netns " + second) &&
       sh("ip -n " + first + " addr add " + first_ip + "/24 dev " + va) &&
       sh("ip -n " + second + " addr add " + second_ip + "/24 dev " + vb);
  if (ok && !options.ipv6_prefix.empty()) {
    first_ip6 = options.ipv6_prefix + "1";
    second_ip6 = options.ipv6_prefix + "2";
    ok = sh("ip -n " + first + " addr add " + first_ip6 + "/64 dev " + va + " nodad") &&
         sh("ip -n " + second + " addr add " + second_ip6 + "/64 dev " + vb + " nodad");
  }
  ok = ok && sh("ip -n " + first + " link set lo up") && sh("ip -n " + second + " link set lo up") &&
       sh("ip -n " + first + " link set " + va + " up") && sh("ip -n " + second + " link set " + vb + " up");
  if (!ok) skip_reason = "could not set up the veth pair";
}

VethNamespaces::~VethNamespaces() {
  if (first.empty()) return;
  (void)sh("ip netns del " + first);
  (void)sh("ip netns del " + second);
}

}  // namespace kyt::testing
