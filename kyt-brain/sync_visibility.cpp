/*
 * Decides which branches a node may pull, working on a copy of the subnets, roster and visibility.
 * load reads the three stores and passes them to of; allows consults only that copy, so later
 * changes need a new load.
 */
#include "kyt-brain/sync_visibility.h"

namespace kyt::brain {

SyncVisibility SyncVisibility::load() {
  return of(store::SubnetStore::load().subnets, store::RosterStore::load(), store::VisibilityStore::load());
}

SyncVisibility SyncVisibility::of(const std::vector<store::SubnetRecord>& subnets, store::RosterStore roster,
                                  store::VisibilityStore visibility) {
  SyncVisibility view;
  for (const store::SubnetRecord& s : subnets) view.subnets.emplace_back(s.name, s.hide_new_endpoints);
  view.roster = std::move(roster);
  view.visibility = std::move(visibility);
  return view;
}

bool SyncVisibility::allows(std::string_view ref, std::string_view origin) const {
  if (ref.size() < 2) return false;
  if (ref.starts_with("a-")) {
    const std::string_view endpoint = ref.substr(2);
    for (const auto& [name, hide_new] : subnets) {
      // Both must hold in the same subnet: membership in one and synchronisation into another
      // grants nothing.
      if (roster.is_member(name, origin) && visibility.is_synced(endpoint, name, hide_new)) return true;
    }
    return false;
  }
  if (ref.starts_with("p-")) {
    for (const auto& [name, hide_new] : subnets) {
      if (roster.is_member(name, origin)) return true;
    }
    return false;
  }
  return false;
}

}  // namespace kyt::brain
