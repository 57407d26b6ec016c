// The host's side of advertising this node's own endpoints: stamping epochs
// and storing the rows, under the host's lock only for that.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "kyt-delivery/registry_host.h"

namespace kyt::daemon {

namespace {

// The row an erased perch leaves: Offline, nothing else known about it.
proto::Instance offline_row(const std::string& node, std::uint64_t epoch, const std::optional<std::string>& label,
                            const std::optional<std::string>& machine) {
  proto::Instance row;
  row.node = node;
  row.status = proto::InstanceStatus::Offline;
  row.epoch = epoch;
  row.node_label = label;
  row.machine_id = machine;
  row.bound = false;
  return row;
}

class NothingHidden final : public proto::VisibilityQuery {
 public:
  bool is_hidden(std::string_view, std::string_view, bool) const override { return false; }
};

}  // namespace

std::vector<wire::RegistryFeedRecord> RegistryHost::advertise_local(const LocalAdvert& advert) {
  static const NothingHidden nothing_hidden;
  const proto::VisibilityQuery& visibility = advert.visibility ? *advert.visibility : nothing_hidden;
  std::vector<wire::RegistryFeedRecord> out;
  std::vector<std::string> lines;
  std::vector<std::string> yielded_here;  // this node's ids that yielded to another node's
  {
    std::lock_guard registry_lock(registry_mutex_);
    std::lock_guard epoch_lock(epoch_mutex_);
    std::set<std::string, std::less<>> local;
    for (const auto& [id, row] : advert.rows) local.insert(id);
    // A holder stopped, evicted or told stopped since the last round leaves
    // its id to the rows that yielded to it.
    revive_yielded_locked(lines, yielded_here);
    // A collision of an id no longer up here is over.
    std::vector<std::pair<std::string, std::string>> gone;
    for (const auto& [key, holders] : collisions_)
      if (!local.contains(key.second)) gone.push_back(key);
    for (const auto& [subnet, id] : gone) end_collision_locked(subnet, id, false, lines);

    for (const auto& [id, row] : advert.rows) {
      for (const LocalAdvert::Subnet& subnet : advert.subnets) {
        auto epoch = epoch_.next();
        if (!epoch) continue;
        proto::Instance stamped = row;
        stamped.epoch = *epoch;
        proto::SubnetRegistry& registry = registries_[subnet.name];
        auto claimed = proto::claim_local_instance(registry.by_id, visibility, subnet.name,
                                                   subnet.hide_new_endpoints, id, stamped);
        if (!claimed) {
          note_collision_locked(subnet.name, id, std::move(claimed.error().nodes), lines);
          continue;
        }
        if (*claimed == proto::ClaimOutcome::Hidden) continue;
        forget_yielded_locked(subnet.name, id, node_id_);
        // Another node's row that holds the id too (taken while the two
        // were apart) is settled here as on a merge: this node's row, when
        // it yields, is not sent.
        if (proto::row_holds_id(stamped)) {
          const std::vector<std::string> yielded = settle_locked(subnet.name, id);
          if (std::ranges::find(yielded, node_id_) != yielded.end()) {
            std::vector<std::string> holders;
            for (const proto::Instance& held : registry.by_id[id])
              if (proto::row_holds_id(held)) holders.push_back(held.node);
            note_collision_locked(subnet.name, id, std::move(holders), lines);
            yielded_here.push_back(id);
            continue;
          }
        }
        end_collision_locked(subnet.name, id, proto::row_holds_id(stamped), lines);
        out.emplace_back(wire::RegistryUpdate{subnet.name, id, std::move(stamped)});
      }
    }

    for (const LocalAdvert::Subnet& subnet : advert.subnets) {
      proto::SubnetRegistry& registry = registries_[subnet.name];
      std::vector<std::string> ghosts;
      for (const auto& [id, rows] : registry.by_id) {
        if (local.contains(id)) continue;
        for (const proto::Instance& row : rows) {
          if (row.node == node_id_ && row.status != proto::InstanceStatus::Offline) {
            ghosts.push_back(id);
            break;
          }
        }
      }
      for (const std::string& id : ghosts) {
        auto epoch = epoch_.next();
        if (!epoch) continue;
        proto::Instance row = offline_row(node_id_, *epoch, node_label_, machine_id_);
        (void)proto::merge_instance(registry.by_id, id, row);
        out.emplace_back(wire::RegistryUpdate{subnet.name, id, std::move(row)});
        lines.push_back(fmt::format("ROSTER_GHOST_HEAL:{}: erased perch advertised offline", subnet.name));
      }
    }

    if (node_label_) {
      for (const LocalAdvert::Subnet& subnet : advert.subnets) {
        auto epoch = epoch_.next();
        if (!epoch) continue;
        (void)proto::merge_node_label(registries_[subnet.name], node_id_, *node_label_, *epoch);
        out.emplace_back(wire::NodeLabelUpdate{subnet.name, node_id_, *node_label_, *epoch});
      }
    }
  }
  for (const std::string& line : lines) emit_(line);
  write_registry_heard();
  tell_yielded_listeners(yielded_here);
  return out;
}

}  // namespace kyt::daemon
