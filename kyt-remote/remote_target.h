#pragma once
// Finding the node that hosts an endpoint address, from the registry
// snapshots of this node, as the remote roads do before they dial.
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

using RemoteResolution = std::variant<RemoteFound, RemoteAmbiguous, RemoteNotFound>;

// Resolves `addr` against `snapshots` with this data home's subnet
// memberships and visibility settings. An instance on `own_node` is
// NotFound: the remote roads never dial their own node.
RemoteResolution resolve_remote_target(const store::SnapshotSet& snapshots, const proto::QualifiedId& addr,
                                       std::string_view own_node);

}  // namespace kyt::remote
