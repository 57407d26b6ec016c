#pragma once
// Which other machines hold an endpoint id, as the registry snapshots of
// this node's subnets list it, and where an id that rests here runs now.
// Read by the command line (sends and local commands follow a moved id)
// and by the daemon (it sends what its spool still holds for such an id
// on to where it runs).
#include <string>
#include <string_view>
#include <vector>

#include "kyt-identity/registry_snapshot.h"

namespace kyt::store {

// The other machines (full node ids, in the order met) whose rows in
// `snapshots` hold `id` (not stopped, shut down or gone there); this
// machine's own rows never count.
std::vector<std::string> holders_elsewhere_in(const SnapshotSet& snapshots, std::string_view id);

// The other machines (full node ids, in the order met) whose rows hold `id`
// (not stopped, shut down or gone there); a node removed from a subnet is
// not counted in it.
std::vector<std::string> holders_elsewhere(std::string_view id);

// Where `id` runs now when it moved away from this machine: the machines of
// holders_elsewhere while this machine's endpoint rests (its record says
// offline and no listener row is left here; a program the daemon still
// hosts for it after a stop does not hold it here). Empty when this
// machine holds the id, has no record of it, or no other machine holds it.
std::vector<std::string> moved_away_to(std::string_view id);

}  // namespace kyt::store
