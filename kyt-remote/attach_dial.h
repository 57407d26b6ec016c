#pragma once
// Reaching hosted sessions and other nodes through the local broker: dialling
// an endpoint's node, opening a terminal attach stream (with one retry after
// a lost connection), and asking a node whether it serves a subnet.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-remote/remote_op.h"
#include "kyt-remote/stream_clients.h"

namespace kyt::remote {

struct NodeDialOutcome {
  enum class Kind { Dialed, Ambiguous, NotFound, UnknownNode, Unreachable };
  Kind kind = Kind::NotFound;
  std::string name;  // Dialed, Unreachable: the node's label, else its first 8 characters; "?" before resolution
  std::uint64_t conn_id = 0;  // Dialed
  // Ambiguous: the candidates; UnknownNode: unknown_node_text of the node
  // part; Unreachable: the reason
  std::string text;
  // Dialed: the node's newest row of the id says it is up there with no
  // session kyt hosts for it (a listener in a terminal of its own).
  bool listed_without_session = false;
  bool operator==(const NodeDialOutcome&) const = default;
};

// Resolves `address` to its node and has the broker dial it. Starts no
// daemon and uses no op counter; an instance on this node is NotFound.
NodeDialOutcome dial_endpoint_node(BrokerClient& client, std::string_view address);

// What every attempt of one terminal attach shares.
struct AttachContext {
  std::optional<std::uint64_t> dialed_conn;  // taken by the next attempt, which then dials nothing
  bool local = false;                        // the session is hosted by this node
  BrokerClient* client = nullptr;
  std::string target;                        // the address as the user gave it
  std::uint64_t session_id = 0;
  proto::AttachIntent intent = proto::AttachIntent::Control;
  std::optional<std::string> endpoint_id;
  std::optional<AttachInputPlace> input;  // piped input, where its records start
};

// One attempt: the connection in the slot, else a fresh dial (loopback for
// a local session), then the attach stream under (`op_id`, minter rc).
BrokerResult<std::uint64_t> attach_attempt(AttachContext& context, std::uint64_t op_id);

// An attempt with the counter's next value, and once more with the value
// after it when the first failed with "no longer held"; a second such
// failure becomes "the connection to the target was reset during the
// request; try again".
BrokerResult<std::uint64_t> attach_with_retry(std::atomic<std::uint64_t>& counter, AttachContext& context);

// Whether the node `node_hex` answers that it serves `subnet`; every failure
// is no. Blocking: run it on a thread of its own under a time limit.
bool probe_node_serves_subnet(std::string_view node_hex, std::string_view subnet,
                              const RemoteRoadDeps& deps = default_road_deps());

}  // namespace kyt::remote
