#pragma once
// Finding the node that hosts an endpoint address, from the registry
// snapshots of this node, as the remote roads do before they dial.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kyt-identity/registry_snapshot.h"
#include "kyt-proto/addr.h"

namespace kyt::remote {

struct RemoteFound {
  std::string node;  // the hosting node's full id; never this node's
};
struct RemoteAmbiguous {
  std::string text;  // the candidate list for the address's bare id
};
struct RemoteNotFound {};
struct RemoteOwnNode {};  // the address resolves to this node
// The address's node part names no machine this node knows.
struct RemoteUnknownNode {
  std::string node_part;
};

using RemoteResolution = std::variant<RemoteFound, RemoteAmbiguous, RemoteNotFound, RemoteOwnNode, RemoteUnknownNode>;

// Resolves `addr` against `snapshots` with this data home's subnet
// memberships, roster and visibility settings. An instance on `own_node` is
// OwnNode: the remote roads never dial their own node. A node part names
// machines by one rule over every machine this node knows (node_naming: an
// exact label outranks an id prefix, whether or not the labelled machine
// lists the id); the endpoint is looked for on those. An address whose node
// part names one node of its subnets goes to that node even when no row of
// the id there is listed (the node's row may have been refused as a
// collision with another node's id): the node itself answers for its
// endpoints. A node part that names no machine is UnknownNode. The rows
// of a node removed from a subnet (a tombstone in the roster) are not
// looked at: a removed node is no machine to reach.
RemoteResolution resolve_remote_target(const store::SnapshotSet& snapshots, const proto::QualifiedId& addr,
                                       std::string_view own_node);

// What a person is told of an UnknownNode, by every command that resolves
// an address; a node part naming a machine the members removed says so.
std::string unknown_node_text(std::string_view node_part);

// How a person is shown `node`: its label in `snapshots`, else its short id.
std::string node_display(std::string_view node, const store::SnapshotSet& snapshots);

// The label (else the short id) of the other node that `target` resolves
// to, from this data home's snapshots; none when it resolves to this node,
// to no node, or to several.
std::optional<std::string> hosting_node_name(std::string_view target);

// The endpoint id of `target` when it is an address whose node part names
// this node, so that the local roads take it; else `target` unchanged. Only
// a target with an "@" reads the node key and the snapshots.
std::string local_endpoint_of(std::string_view target);

}  // namespace kyt::remote
