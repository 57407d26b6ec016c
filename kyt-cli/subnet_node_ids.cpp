/*
 * Counts nodes and endpoints per subnet by merging this node's id, the roster and the registry
 * snapshot into one set of ids, so a node known from several sources counts once.
 */
#include "kyt-cli/subnet_node_ids.h"

#include <algorithm>
#include <set>

namespace kyt::cli {

std::vector<SubnetCounts> subnet_node_ids(const store::SubnetStore& subnets, const store::RosterStore& roster,
                                          const std::map<std::string, proto::SubnetRegistry>& registries,
                                          const std::optional<std::string>& self_id,
                                          const std::optional<std::string>& only) {
  std::vector<SubnetCounts> rows;
  for (const store::SubnetRecord& subnet : subnets.subnets) {
    if (only && subnet.name != *only) continue;
    std::set<std::string> nodes;
    if (self_id) nodes.insert(*self_id);
    for (const store::RosterEntry& member : roster.members) {
      // The tombstone check covers roster members only; an instance row below still adds the node
      // it names.
      if (member.subnet == subnet.name && !roster.is_tombstoned(subnet.name, member.pubkey_hex)) {
        nodes.insert(member.pubkey_hex);
      }
    }
    std::uint64_t endpoints = 0;
    if (auto it = registries.find(subnet.name); it != registries.end()) {
      for (const auto& [id, instances] : it->second.by_id) {
        // An endpoint counts once it is listed (not offline) on some node.
        bool listed = false;
        // An endpoint with an Offline row on one node and a listed row on another adds both nodes
        // but only one endpoint.
        for (const proto::Instance& instance : instances) {
          nodes.insert(instance.node);
          listed = listed || instance.status != proto::InstanceStatus::Offline;
        }
        if (listed) ++endpoints;
      }
    }
    // With no own id, no members and no snapshot the set is empty, and the row still says 1.
    rows.push_back(SubnetCounts{subnet.name, std::max<std::uint64_t>(nodes.size(), 1), endpoints});
  }
  return rows;
}

}  // namespace kyt::cli
