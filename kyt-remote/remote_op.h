#pragma once
// The command line's road to an endpoint on another node: resolve the
// endpoint's node in the registry snapshots, mint an operation id from the
// command-line op counter, make sure the daemon runs, connect to its broker,
// have the broker dial the node and exchange one request and one reply on a
// fresh stream. Three instances: a message (`send_remote_op`), a lifecycle
// event (`send_remote_rest_op`) and a shell-link action
// (`send_remote_shell_link`). Every failure comes back as a variant.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-ipc/broker_client.h"
#include "kyt-proto/ipc_error.h"
#include "kyt-remote/stream_clients.h"

namespace kyt::remote {

// The pieces of the road that reach outside this process.
struct RemoteRoadDeps {
  std::function<proto::IpcResult<void>()> ensure_daemon;
  // A broker client whose reads end in time: a plain client over a stream
  // with a read deadline (`bounded_client`), or a reader client, which
  // honours `reply_bound`.
  std::function<BrokerResult<BrokerClient>()> connect;
  std::optional<std::chrono::milliseconds> reply_bound = kReplyBound;
};

// Operation ids that do not come back when the command-line counter does (a
// data home restored from a backup, a damaged counter file read as 0): the
// broker's operation id of a road is a fresh random number, never 0, and the
// text id the peer gets is "<own node>:cli:<counter>:<that number as 16 hex
// digits>". Peers take the text id as it is. The brain's pump and psyche
// take their ids from fresh_op_number for the same reason.
std::uint64_t fresh_op_number();
std::string cli_op_text(std::string_view own_node, std::uint64_t counter, std::uint64_t fresh);

// The broker answers a dial within its own 10 s bound; the reply then gets
// kReplyBound.
inline constexpr std::chrono::milliseconds kExchangeBound = std::chrono::seconds(10) + kReplyBound;

// A client without reader thread over `stream` (hello already sent) whose
// reads fail TimedOut once `bound` has passed from now.
BrokerResult<BrokerClient> bounded_client(platform::LocalStream stream, std::chrono::milliseconds bound);

// The daemon of this data home and its broker socket, bounded by
// kExchangeBound.
RemoteRoadDeps default_road_deps();

struct RemoteOpOutcome {
  // LocalFailed: a file of this data home (the node key, the op counter)
  // could not be used; nothing was tried on the network.
  enum class Kind { Ok, Refused, NoPerch, Unconfirmed, Ambiguous, NotFound, UnknownNode, LocalFailed, Failed };
  Kind kind = Kind::NotFound;
  std::string node;  // Ok, Refused, NoPerch, Unconfirmed: the full id of the dialled node
  // Unconfirmed: why, naming the bound waited ("peer did not ack within
  // 40s"); empty when the peer ended the exchange unanswered.
  // Ok: "delivered", "spooled" or "duplicate"; Ambiguous, LocalFailed,
  // Failed: the text; UnknownNode: unknown_node_text of the address's node part.
  std::string text;
  // Local files that did not decode and were set aside on the way (a
  // registry snapshot, the peer addresses), said in one line; empty when none.
  std::string set_aside_note;
  bool operator==(const RemoteOpOutcome&) const = default;
};

struct RemoteRestOutcome {
  enum class Kind { Edge, NoEdge, NoReply, OtherOutcome, Ambiguous, NotFound, UnknownNode, Failed };
  Kind kind = Kind::NotFound;
  std::string node;
  // Edge, OtherOutcome: the peer's detail (control characters removed);
  // UnknownNode: unknown_node_text of the address's node part.
  std::string text;
  bool operator==(const RemoteRestOutcome&) const = default;
};

struct RemoteShellOutcome {
  enum class Kind { Ok, NoShell, NoReply, OtherOutcome, Ambiguous, NotFound, UnknownNode, Failed };
  Kind kind = Kind::NotFound;
  std::string node;
  // Ok, OtherOutcome: the peer's detail (control characters removed);
  // UnknownNode: unknown_node_text of the address's node part.
  std::string text;
  bool operator==(const RemoteShellOutcome&) const = default;
};

// Dials `node` at `dial_addr` and sends `message` on a new stream, under
// the message's own operation id: a stream that ends unanswered on a
// connection that is gone, or that cannot open on one, goes once more on a
// new connection with the same id. Ok, Refused, NoPerch, Unconfirmed or
// Failed (nothing handed over).
RemoteOpOutcome send_wan_to_node(BrokerClient& client, const std::string& node, const json::Value& dial_addr,
                                 const wire::WanMessage& message,
                                 std::optional<std::chrono::milliseconds> reply_bound = kReplyBound);

// target "[subnet:]id[@node]", the sender's id and the message text.
RemoteOpOutcome send_remote_op(std::string_view target, std::string_view from, std::string_view body,
                               const RemoteRoadDeps& deps = default_road_deps());

// Sends the lifecycle event ("wake", "suspend") to the endpoint's node. A
// failure whose text says "no longer held" is tried once more under a newly
// advanced counter value, with the same text op id.
RemoteRestOutcome send_remote_rest_op(std::string_view target, std::string_view event,
                                      const RemoteRoadDeps& deps = default_road_deps());

RemoteShellOutcome send_remote_shell_link(std::string_view target, std::string_view shell_ref,
                                          std::string_view action, const std::vector<std::string>& args,
                                          const RemoteRoadDeps& deps = default_road_deps());

}  // namespace kyt::remote
