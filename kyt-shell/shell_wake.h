#pragma once
// What a shell's waker does when its watcher asks for a wake: relaunch the
// shell here (reviving a suspended owner first), or, when the owner has no
// perch here, forward a wake of the owner to the node where it was most
// recently active.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "kyt-ipc/broker_client.h"
#include "kyt-proto/ipc_peer_addr.h"
#include "kyt-proto/lifecycle_edge.h"
#include "kyt-runtime/manifest.h"
#include "kyt-shell/shell_host.h"
#include "kyt-shell/shell_link_error.h"

namespace kyt::shell {

// The owner's node answered the wake request.
struct WakeReply {
  std::string outcome;  // "edge", "no_edge", or another word
  std::string detail;
  bool operator==(const WakeReply&) const = default;
};
// The stream ended without a reply.
struct WakeNoReply {
  bool operator==(const WakeNoReply&) const = default;
};
// This data home's broker could not be reached.
struct WakeConnectFailed {
  std::string text;
  bool operator==(const WakeConnectFailed&) const = default;
};
// The request itself failed.
struct WakeRequestFailed {
  std::string text;
  bool operator==(const WakeRequestFailed&) const = default;
};
using WakeForwardResult = std::variant<WakeReply, WakeNoReply, WakeConnectFailed, WakeRequestFailed>;

// Sends a "wake" rest request for `owner` to the node `target` through this
// data home's broker (one retry when the pipe drops mid-request).
using WakeForwarder = std::function<WakeForwardResult(const proto::PeerAddr& target, std::string_view owner)>;

// A broker connection with a reader thread, so that a node that never
// answers ends as no reply; the error text otherwise.
using WakeBrokerConnect = std::function<std::expected<daemon::BrokerClient, ShellLinkError>()>;

// This data home's broker, each read waiting at most 10 s.
std::expected<daemon::BrokerClient, ShellLinkError> connect_wake_broker();

// The forwarder over the broker `connect` reaches: dials the target and asks
// it to wake the owner, the stream opened under the current Unix time in
// milliseconds and minter wake.
WakeForwarder broker_wake_forwarder(WakeBrokerConnect connect = connect_wake_broker);

struct WakeContext {
  proto::EndpointLifecycle* lifecycle = nullptr;  // revives a suspended owner
  WakeForwarder forward;
  std::filesystem::path registry_dir;  // the subnet registry snapshots
  std::string local_node;              // this node's id, empty without a key
  HostServices host;
};

// The context of this data home: the local lifecycle, the broker forwarder,
// identity/registry and the node key.
WakeContext real_wake_context();

// The success text (printed after "SHELL_WAKE:") or the failure text
// ("SHELL_WAKE_FAIL:").
std::expected<std::string, ShellLinkError> wake_shell(const WakeContext& context, const std::filesystem::path& root,
                                                   std::string_view owner, std::string_view shell,
                                                   std::string_view adapter_name, const runtime::Shell& section);

}  // namespace kyt::shell
