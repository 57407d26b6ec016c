#pragma once
// Where the nodes of an end-to-end scenario run. Each node is a network
// namespace of its own with a veth to one bridge (one /24). Where namespaces
// cannot be made, or KYT_E2E_LOOPBACK=1 asks for it, there are none: the
// program says so once and every node shares this program's own network,
// each daemon on its own port, and no link can be cut. That network is the
// private one every data home moves the program to; when it has only its
// loopback, where beacons find nobody, it is given one local interface (a
// veth pair, one end addressed), as a machine with one network card has.
#include <cstddef>
#include <memory>
#include <string>

#include "test-support/veth_namespaces.h"

namespace kyt::e2e {

class NodeNetwork {
 public:
  // `nodes` namespaces at <ipv4_prefix>.1, .2, ...; `tag` tells this
  // network's namespaces apart in `ip netns` listings.
  NodeNetwork(std::size_t nodes, const std::string& ipv4_prefix, const std::string& tag);

  // Each node has a namespace of its own.
  bool namespaced() const { return bridge_ && bridge_->ok; }
  // Empty, or why the nodes share this program's network.
  const std::string& fallback_reason() const { return fallback_reason_; }
  // The namespaces (only when namespaced()).
  const testing::BridgedNamespaces& bridge() const { return *bridge_; }
  // Node i's namespace ("" when shared) and the address it answers on.
  std::string netns(std::size_t i) const { return namespaced() ? bridge_->nodes.at(i) : ""; }
  std::string ip(std::size_t i) const { return namespaced() ? bridge_->ips.at(i) : shared_ip_; }

 private:
  std::unique_ptr<testing::BridgedNamespaces> bridge_;
  std::string fallback_reason_;
  std::string shared_ip_;
};

}  // namespace kyt::e2e
