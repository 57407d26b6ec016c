#pragma once
// The first step of every lifecycle command (endpoint suspend, wake and
// shutdown, the picker's "Wake now") for a target without a subnet or node
// part: apply the edge to the endpoint on this node; when it is not hosted
// here, look it up in the registry snapshots and say where the edge has to
// go. The caller prints the outcome lines and forwards the edge.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kyt-proto/subnet_registry.h"

namespace kyt::proto {

// What a caller asks of an endpoint's rest state, numbered as stored.
enum class RestEvent : std::uint8_t {
  Detach = 0,     // a controlling terminal attach ended
  Shift = 1,      // the endpoint became active on another node
  Suspend = 2,    // also sent by endpoint shutdown
  IdleCheck = 3,  // the auto-suspend check of a dormant endpoint
  Wake = 4,
};

struct LifecycleEdge {
  RestEvent event = RestEvent::Wake;
  std::uint64_t now_ms = 0;  // used by IdleCheck only
};

// True for the two events that can be sent to another node.
bool has_remote_form(RestEvent event);

// What the local transition did: `changed` false means the endpoint was
// already in the target state; the states as displayed ("Active", "Dormant",
// "Suspended"), empty when unchanged.
struct TransitionOutcome {
  bool changed = false;
  std::string from;
  std::string to;
  bool operator==(const TransitionOutcome&) const = default;
};

// The endpoint lifecycle of this node. The implementation holds the daemon
// settings the transition needs (idle suspension default, idle time).
class EndpointLifecycle {
 public:
  virtual ~EndpointLifecycle() = default;
  // Moves the rest state of `endpoint_id` hosted on this node; the failure
  // message otherwise. An endpoint without a readable perch record here fails
  // with a message containing kNotHostedHere.
  virtual std::expected<TransitionOutcome, std::string> transition(std::string_view endpoint_id,
                                                                   const LifecycleEdge& edge) = 0;
};

// The words by which a failed transition says the endpoint lives elsewhere.
inline constexpr std::string_view kNotHostedHere = "is not hosted on this node";

// Where the live rows of an endpoint stand relative to an edge's target.
struct NoLiveInstance {
  bool operator==(const NoLiveInstance&) const = default;
};
struct AlreadyInTarget {
  std::vector<std::string> nodes;
  bool operator==(const AlreadyInTarget&) const = default;
};
struct SingleTarget {
  std::string node;
  bool operator==(const SingleTarget&) const = default;
};
struct SeveralTargets {
  std::vector<std::string> nodes;
  bool operator==(const SeveralTargets&) const = default;
};
using EdgeLocation = std::variant<NoLiveInstance, AlreadyInTarget, SingleTarget, SeveralTargets>;

// Classifies the (node id, status) rows of an endpoint, in the caller's
// order, for a Suspend or Wake edge (target Suspended / Active). Offline rows
// are left out. Rows of one node only give SingleTarget with it, whatever
// their status: that node's own state decides the edge. Of several nodes,
// Wake: any Active row gives AlreadyInTarget with those nodes.
// Suspend: no row left to suspend gives AlreadyInTarget with all. Otherwise
// the rows not at the target give SingleTarget or SeveralTargets.
EdgeLocation locate_for_lifecycle_edge(const std::vector<std::pair<std::string, InstanceStatus>>& rows,
                                       RestEvent event);

// The outcome of apply_lifecycle_edge_locally.
struct EdgeApplied {
  TransitionOutcome outcome;
  bool operator==(const EdgeApplied&) const = default;
};
struct EdgeFailed {
  std::string message;
  bool operator==(const EdgeFailed&) const = default;
};
struct EdgeForward {
  std::string node;
  bool operator==(const EdgeForward&) const = default;
};
struct EdgeAlready {
  std::vector<std::string> nodes;
  bool operator==(const EdgeAlready&) const = default;
};
struct EdgeAmbiguous {
  std::vector<std::string> nodes;
  bool operator==(const EdgeAmbiguous&) const = default;
};
struct EdgeNoEndpoint {
  bool operator==(const EdgeNoEndpoint&) const = default;
};
struct EdgeNoRemoteArm {
  bool operator==(const EdgeNoRemoteArm&) const = default;
};
using EdgeOutcome =
    std::variant<EdgeApplied, EdgeFailed, EdgeForward, EdgeAlready, EdgeAmbiguous, EdgeNoEndpoint, EdgeNoRemoteArm>;

// Applies `edge` to `endpoint_id` through `lifecycle`. When that fails
// because the endpoint is not hosted here and `allow_lookup` is set, a
// Suspend or Wake edge is looked up in the snapshots of `registry_dir`
// (every subnet, rows kept per subnet and in list order; the Offline rows
// of a node noted stopped count as held there): Forward to the one node
// that holds it or needs it, Already, Ambiguous or NoEndpoint. Other edges give
// NoRemoteArm without reading any snapshot; any other failure is Failed.
// The rows of `own_node` (this node, which just said it does not host the
// endpoint) are left out of the lookup: what it last advertised is no
// other node's state.
EdgeOutcome apply_lifecycle_edge_locally(EndpointLifecycle& lifecycle, const std::filesystem::path& registry_dir,
                                         std::string_view endpoint_id, const LifecycleEdge& edge, bool allow_lookup,
                                         std::string_view own_node = {});

}  // namespace kyt::proto
