#include "kyt-remote/remote_target.h"

#include "kyt-identity/subnet_store.h"
#include "kyt-identity/target_resolution.h"
#include "kyt-identity/visibility_store.h"

namespace kyt::remote {

RemoteResolution resolve_remote_target(const store::SnapshotSet& snapshots, const proto::QualifiedId& addr,
                                       std::string_view own_node) {
  const auto subnets = store::SubnetStore::load();
  const auto visibility = store::VisibilityStore::load();
  const auto resolution =
      store::resolve_target_instances(snapshots, addr, own_node, visibility, store::hide_new_flags(subnets.subnets));
  if (const auto* ambiguous = std::get_if<store::TargetAmbiguous>(&resolution))
    return RemoteAmbiguous{store::format_candidate_nodes(addr.id, *ambiguous, snapshots)};
  const auto* found = std::get_if<store::TargetFound>(&resolution);
  if (!found || found->instance.node == own_node) return RemoteNotFound{};
  return RemoteFound{found->instance.node};
}

}  // namespace kyt::remote
