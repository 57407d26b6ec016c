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

#include "kyt-proto/ipc_peer_addr.h"
#include "kyt-proto/lifecycle_edge.h"
#include "kyt-runtime/manifest.h"
#include "kyt-shell/shell_host.h"

namespace kyt::shell {

// The owner's node answered the wake request.
struct WakeReply {
  std::string outcome;  // "edge", "no_edge", or another word
  std::string detail;
};
// The stream ended without a reply.
struct WakeNoReply {};
// This data home's broker could not be reached.
struct WakeConnectFailed {
  std::string text;
};
// The request itself failed.
struct WakeRequestFailed {
  std::string text;
};
using WakeForwardResult = std::variant<WakeReply, WakeNoReply, WakeConnectFailed, WakeRequestFailed>;

// Sends a "wake" rest request for `owner` to the node `target` through this
// data home's broker (one retry when the pipe drops mid-request).
using WakeForwarder = std::function<WakeForwardResult(const proto::PeerAddr& target, std::string_view owner)>;

// Sends one remote wake over a connected broker client: the reply, or
// nullopt when the stream ended without one; the error text otherwise.
// This is the brain's remote wake request; none is wired in yet.
struct RemoteWakeRequest {
  proto::PeerAddr target;
  std::string owner;
  std::string op_id;
};

// The forwarder over this data home's broker, sending with `send` (which
// reports it is unavailable when not given).
WakeForwarder broker_wake_forwarder(
    std::function<std::expected<std::optional<WakeReply>, std::string>(const RemoteWakeRequest&)> send = {});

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
std::expected<std::string, std::string> wake_shell(const WakeContext& context, const std::filesystem::path& root,
                                                   std::string_view owner, std::string_view shell,
                                                   std::string_view adapter_name, const runtime::Shell& section);

}  // namespace kyt::shell
