#pragma once
// What a machine that its subnet's members removed says about it: a member
// that refuses a removed node sends it the tombstone of its own key, which
// the node keeps until it leaves the subnet. Every command that would act
// in such a subnet says so instead, with what to do.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"

namespace kyt::cli {

// The subnets of `subnets` in which `roster` holds a tombstone of `own`
// (the node's id), in store order; none without an id.
std::vector<std::string> removed_subnets_in(const store::SubnetStore& subnets, const store::RosterStore& roster,
                                            const std::optional<std::string>& own);
// The same from this data home's files.
std::vector<std::string> removed_subnets();

// Where this node stands in the subnets it holds.
struct RemovalStanding {
  std::vector<std::string> removed;  // the subnets it was removed from
  std::size_t held = 0;              // the subnets it holds
  // It holds subnets and was removed from every one: no other node
  // answers it any more.
  bool everywhere() const { return held > 0 && removed.size() == held; }
};
RemovalStanding removal_standing();

// "REMOVED:<subnet> — this node was removed from the subnet by its members;
// leave it (sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet leave <subnet>) and pair again to rejoin".
std::string removed_line(std::string_view subnet);
// Prints removed_line for each subnet on standard error.
void print_removed(const std::vector<std::string>& subnets);

}  // namespace kyt::cli
