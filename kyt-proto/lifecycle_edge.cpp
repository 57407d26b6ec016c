/*
 * Decides where a lifecycle edge has to go. The local transition is tried first; only a "not
 * hosted here" failure of a Suspend or Wake leads to the registry snapshots. Their rows are
 * gathered over all subnets, classified by node and status, and the class is mapped to the outcome
 * for the caller. Nothing is forwarded here.
 */
#include "kyt-proto/lifecycle_edge.h"

#include <algorithm>
#include <type_traits>

namespace kyt::proto {

bool has_remote_form(RestEvent event) { return event == RestEvent::Suspend || event == RestEvent::Wake; }

EdgeLocation locate_for_lifecycle_edge(const std::vector<std::pair<std::string, InstanceStatus>>& rows,
                                       RestEvent event) {
  const InstanceStatus target = event == RestEvent::Wake ? InstanceStatus::Active : InstanceStatus::Suspended;
  std::vector<std::string> at_target;
  std::vector<std::string> pending;
  for (const auto& [node, status] : rows) {
    // Offline rows count for neither list, so an endpoint with only such rows has no live
    // instance.
    if (status == InstanceStatus::Offline) continue;
    (status == target ? at_target : pending).push_back(node);
  }
  if (at_target.empty() && pending.empty()) return NoLiveInstance{};
  // One node holds it: the edge goes there, and that node's own state
  // decides, not a row it sent earlier.
  const std::string& first = at_target.empty() ? pending.front() : at_target.front();
  const auto of_first = [&](const std::string& node) { return node == first; };
  // all_of holds for an empty list, so this also covers rows that are all at the target or all
  // pending.
  if (std::ranges::all_of(at_target, of_first) && std::ranges::all_of(pending, of_first)) return SingleTarget{first};
  // With a Suspended and b Active, Wake stops here with b, while Suspend goes on and targets b.
  if (event == RestEvent::Wake ? !at_target.empty() : pending.empty()) return AlreadyInTarget{std::move(at_target)};
  if (pending.size() == 1) return SingleTarget{std::move(pending.front())};
  return SeveralTargets{std::move(pending)};
}

EdgeOutcome apply_lifecycle_edge_locally(EndpointLifecycle& lifecycle, const std::filesystem::path& registry_dir,
                                         std::string_view endpoint_id, const LifecycleEdge& edge, bool allow_lookup,
                                         std::string_view own_node) {
  auto applied = lifecycle.transition(endpoint_id, edge);
  if (applied) return EdgeApplied{std::move(*applied)};
  // The failure is recognised by its words, so an implementation of transition must keep the
  // kNotHostedHere phrase in its message.
  if (!allow_lookup || applied.error().find(kNotHostedHere) == std::string::npos)
    return EdgeFailed{std::move(applied.error())};
  if (!has_remote_form(edge.event)) return EdgeNoRemoteArm{};

  std::vector<std::pair<std::string, InstanceStatus>> rows;
  for (const auto& [subnet, registry] : load_subnet_registries(registry_dir)) {
    auto it = registry.by_id.find(std::string(endpoint_id));
    if (it == registry.by_id.end()) continue;
    for (const Instance& row : it->second) {
      // An empty own_node switches this filter off.
      if (!own_node.empty() && row.node == own_node) continue;
      // A node whose daemon stopped still holds its endpoints; the edge goes
      // there and says it is down.
      const bool node_down = row.status == InstanceStatus::Offline && registry.stopped_nodes.contains(row.node);
      // Dormant gets the row past the Offline filter and is the target of neither event, so the
      // node counts as still needing the edge.
      rows.emplace_back(row.node, node_down ? InstanceStatus::Dormant : row.status);
    }
  }
  return std::visit(
      [](auto&& where) -> EdgeOutcome {
        using W = std::decay_t<decltype(where)>;
        // Each alternative of EdgeLocation needs its own branch; one without would reach the end
        // of the lambda with no return value.
        if constexpr (std::is_same_v<W, NoLiveInstance>) return EdgeNoEndpoint{};
        if constexpr (std::is_same_v<W, AlreadyInTarget>) return EdgeAlready{std::move(where.nodes)};
        if constexpr (std::is_same_v<W, SingleTarget>) return EdgeForward{std::move(where.node)};
        if constexpr (std::is_same_v<W, SeveralTargets>) return EdgeAmbiguous{std::move(where.nodes)};
      },
      locate_for_lifecycle_edge(rows, edge.event));
}

}  // namespace kyt::proto
