/*
 * Decides at construction whether scenario nodes get bridged namespaces or share the program's
 * network. The constructor tries the bridge unless the environment forces loopback; success
 * returns early, while either failure path records a reason and falls through to one shared
 * address, computed once per process.
 */
#include "e2e/node_network.h"

#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

namespace kyt::e2e {
namespace {

// True only when the command exits with 0; arguments go in as a vector, so each element stays one
// argument.
bool ip_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessOptions options;
  options.env = testing::clean_env();
  return testing::run_process(argv, options).exited_with(0);
}

// The address every node answers on when they share this program's
// network: one local interface made the first time it is asked for, when
// the network has only its loopback; else the loopback address.
std::string shared_network_ip() {
  static const std::string ip = [] {
    testing::enter_private_network();
    // Checked after entering the private network, since the answer concerns the network the nodes
    // will use.
    if (!testing::loopback_only()) return std::string("127.0.0.1");
    const std::string own = "10.90.0.1";
    (void)ip_command({"link", "add", "kye0", "type", "veth", "peer", "name", "kye1"});
    (void)ip_command({"addr", "replace", own + "/24", "dev", "kye0"});
    (void)ip_command({"link", "set", "kye1", "up"});
    (void)ip_command({"link", "set", "kye0", "up"});
    return own;
  }();
  return ip;
}

}  // namespace

NodeNetwork::NodeNetwork(std::size_t nodes, const std::string& ipv4_prefix, const std::string& tag) {
  const char* forced = std::getenv("KYT_E2E_LOOPBACK");
  if (forced != nullptr && std::string_view(forced) == "1") {
    fallback_reason_ = "KYT_E2E_LOOPBACK=1";
  } else {
    bridge_ = std::make_unique<testing::BridgedNamespaces>(
        testing::BridgeOptions{.ipv4_prefix = ipv4_prefix, .nodes = nodes, .tag = tag});
    // A bridge that is not ok stays allocated, so namespaced() tests its flag as well as the
    // pointer.
    if (!bridge_->ok)
      fallback_reason_ = bridge_->skip_reason.empty() ? "network namespaces unavailable" : bridge_->skip_reason;
  }
  if (namespaced()) return;
  // Shared by all instances: later fallbacks print nothing but still keep their own reason.
  static bool said = false;
  if (!said) {
    said = true;
    std::cerr << "E2E: no network namespaces here (" << fallback_reason_
              << "): every node runs in this program's own network with its own port; partitions and cut links are "
                 "skipped\n";
  }
  shared_ip_ = shared_network_ip();
}

}  // namespace kyt::e2e
