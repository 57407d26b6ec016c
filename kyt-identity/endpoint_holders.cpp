#include "kyt-identity/endpoint_holders.h"

#include <algorithm>
#include <optional>

#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/roster_store.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/registry_claim.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_liveness.h"

namespace kyt::store {

std::vector<std::string> holders_elsewhere_in(const SnapshotSet& snapshots, std::string_view id) {
  const std::optional<std::string> self = local_node_id_hex();
  std::vector<std::string> holders;
  for (const auto& [subnet, registry] : snapshots) {
    for (const proto::Instance& row : instances_for_endpoint(registry, id)) {
      if (!proto::row_holds_id(row) || (self && row.node == *self)) continue;
      if (std::find(holders.begin(), holders.end(), row.node) == holders.end()) holders.push_back(row.node);
    }
  }
  return holders;
}

std::vector<std::string> holders_elsewhere(std::string_view id) {
  // The snapshots as the members of each subnet stand: a removed node's
  // rows may still be in the files until the daemon writes them again.
  SnapshotSet snapshots = proto::load_subnet_registries(registry_snapshot_dir());
  (void)drop_removed_nodes(snapshots, RosterStore::load());
  return holders_elsewhere_in(snapshots, id);
}

std::vector<std::string> moved_away_to(std::string_view id) {
  if (!proto::validate_endpoint_id(id)) return {};
  // Cheapest first: only a record marked offline here can have moved away.
  if (read_info_status(perch_dir(id)) != "offline") return {};
  std::vector<std::string> holders = holders_elsewhere(id);
  if (holders.empty()) return {};
  // A listener registered here since holds it here. A program the daemon
  // still hosts for it does not: a stop leaves it running unregistered, and
  // the id runs where the other machine holds it.
  if (AgentRegistry::address_row(id, ulkery_dir())) return {};
  return holders;
}

}  // namespace kyt::store
