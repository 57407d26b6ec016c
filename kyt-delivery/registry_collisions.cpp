// The host's side of ids that several nodes took while apart: one holder
// settled by node id, the yielded rows kept so that the holder's stop
// settles the id again among them, and this node's collision told once
// when it starts and once when it ends.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "kyt-delivery/registry_host.h"

namespace kyt::daemon {

namespace {

// The nodes whose rows of `endpoint_id` hold it in `registry`, stored order.
std::vector<std::string> holders_of(const proto::SubnetRegistry& registry, const std::string& endpoint_id) {
  std::vector<std::string> out;
  const auto it = registry.by_id.find(endpoint_id);
  if (it == registry.by_id.end()) return out;
  for (const proto::Instance& row : it->second)
    if (proto::row_holds_id(row)) out.push_back(row.node);
  return out;
}

// Returns a pointer into the registry's own rows, so the caller can overwrite the row in place;
// null when the id is unknown or the node has no row of it.
proto::Instance* stored_row(proto::SubnetRegistry& registry, const std::string& endpoint_id, std::string_view node) {
  const auto it = registry.by_id.find(endpoint_id);
  if (it == registry.by_id.end()) return nullptr;
  for (proto::Instance& row : it->second)
    if (row.node == node) return &row;
  return nullptr;
}

}  // namespace

// Settles the id and keeps each yielding row as it was, so that revive_yielded_locked can put it
// back. If A and B both hold the id and B yields, B's old row is kept with A as its keeper, and B
// is returned.
std::vector<std::string> RegistryHost::settle_locked(const std::string& subnet, const std::string& endpoint_id) {
  proto::SubnetRegistry& registry = registries_[subnet];
  // Copied before the settle, since a yielding row no longer holds the id afterwards and its
  // earlier state could not be read back.
  std::map<std::string, proto::Instance> before;
  if (const auto it = registry.by_id.find(endpoint_id); it != registry.by_id.end())
    for (const proto::Instance& row : it->second)
      if (proto::row_holds_id(row)) before.emplace(row.node, row);
  std::vector<std::string> yielded = proto::settle_collided_id(registry.by_id, endpoint_id);
  // Leaving here keeps the operator[] below from creating an empty entry for an id without a
  // collision.
  if (yielded.empty()) return yielded;
  const std::vector<std::string> kept = holders_of(registry, endpoint_id);
  auto& rows = yielded_rows_[{subnet, endpoint_id}];
  for (const std::string& node : yielded)
    rows.insert_or_assign(node, YieldedRow{before.at(node), kept.empty() ? std::string() : kept.front()});
  return yielded;
}

// Called once a newer row of the node is stored, so that its older kept row cannot be brought
// back; an id or node with nothing kept is left alone.
void RegistryHost::forget_yielded_locked(const std::string& subnet, const std::string& endpoint_id,
                                         const std::string& node) {
  const auto it = yielded_rows_.find({subnet, endpoint_id});
  if (it == yielded_rows_.end()) return;
  it->second.erase(node);
  if (it->second.empty()) yielded_rows_.erase(it);
}

// If B and C yielded to A and A goes Offline, both rows are written back, then settled again so
// that one holds the id and the other is kept anew.
void RegistryHost::revive_yielded_locked(std::vector<std::string>& lines, std::vector<std::string>& yielded_here) {
  for (auto it = yielded_rows_.begin(); it != yielded_rows_.end();) {
    const auto& [subnet, endpoint_id] = it->first;
    proto::SubnetRegistry& registry = registries_[subnet];
    bool revived = false;
    for (auto row = it->second.begin(); row != it->second.end();) {
      proto::Instance* stored = stored_row(registry, endpoint_id, row->first);
      // Only a row still as the settle left it comes back: a newer one, a
      // stop or an eviction of its node since says more.
      const bool as_left = stored != nullptr && stored->epoch == row->second.row.epoch &&
                           !proto::row_holds_id(*stored) && !registry.stopped_nodes.contains(row->first);
      if (!as_left) {
        row = it->second.erase(row);
        continue;
      }
      // A keeper whose row is gone counts as having let the id go, just like one that is stored
      // but no longer holds it.
      const proto::Instance* keeper = stored_row(registry, endpoint_id, row->second.keeper);
      if (keeper != nullptr && proto::row_holds_id(*keeper)) {
        ++row;
        continue;
      }
      *stored = row->second.row;
      revived = true;
      row = it->second.erase(row);
    }
    // Copies, because both names refer into the map entry that the next line may erase.
    const std::string subnet_name = subnet, id = endpoint_id;
    it = it->second.empty() ? yielded_rows_.erase(it) : std::next(it);
    if (!revived) continue;
    const std::vector<std::string> yielded = settle_locked(subnet_name, id);
    if (std::ranges::find(yielded, node_id_) != yielded.end()) {
      note_collision_locked(subnet_name, id, holders_of(registry, id), lines);
      yielded_here.push_back(id);
    }
  }
}

void RegistryHost::note_collision_locked(const std::string& subnet, const std::string& endpoint_id,
                                         std::vector<std::string> holders, std::vector<std::string>& lines) {
  std::vector<std::string>& told = collisions_[{subnet, endpoint_id}];
  // The same holders in the same order are told once; a changed list is told again.
  if (told == holders) return;
  told = holders;
  lines.push_back(
      fmt::format("REGISTRY_COLLISION:{}:{}", subnet, proto::IdCollision{endpoint_id, std::move(holders)}.message()));
}

void RegistryHost::end_collision_locked(const std::string& subnet, const std::string& endpoint_id, bool held_here,
                                        std::vector<std::string>& lines) {
  // Nothing is told unless a collision was recorded, so callers may call this on every round.
  if (collisions_.erase({subnet, endpoint_id}) == 0) return;
  lines.push_back(fmt::format("REGISTRY_COLLISION_ENDED:{}:endpoint id '{}' {}", subnet, endpoint_id,
                              held_here ? "is held by this node now" : "is no longer up on this node"));
}

}  // namespace kyt::daemon
