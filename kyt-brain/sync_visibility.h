#pragma once
// Which context branches another node may pull from this one: an agent's
// branch ("a-<id>") to a member of a subnet the agent is synchronised into
// and not hidden in, a project's branch ("p-<key>") to a member of any of
// this node's subnets.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-identity/visibility_store.h"

namespace kyt::brain {

struct SyncVisibility {
  std::vector<std::pair<std::string, bool>> subnets;  // (name, hide_new_endpoints), subnet.json order
  store::RosterStore roster;
  store::VisibilityStore visibility;

  // The view of subnet.json, roster.json and visibility.json as they are now.
  static SyncVisibility load();
  // The view of `subnets` with the given roster and visibility.
  static SyncVisibility of(const std::vector<store::SubnetRecord>& subnets, store::RosterStore roster,
                           store::VisibilityStore visibility);

  // Whether node `origin` may pull branch `ref`.
  bool allows(std::string_view ref, std::string_view origin) const;
};

}  // namespace kyt::brain
