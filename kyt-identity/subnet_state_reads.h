#pragma once
// Whether what this node knows of its subnets can be read: the identity
// folder, the subnet store, the roster and the other machines' registry
// snapshots. A command that answers from them fails naming the first that
// cannot be read, rather than answering as a standalone node or as one
// with no other machines.
#include <optional>
#include <string>

namespace kyt::store {

// "cannot read <path>: <OS error>" for the first of the identity folder
// (and the folders on the way to it), identity/subnet.json and
// identity/roster.json that is there but cannot be read; nullopt when each
// reads or is missing.
std::optional<std::string> unreadable_subnet_store();

// unreadable_subnet_store, else the same for the registry snapshots'
// folder (identity/registry).
std::optional<std::string> unreadable_subnet_state();

}  // namespace kyt::store
