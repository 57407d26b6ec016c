#pragma once
// The label a node joined its subnets with: the daemon keeps it whichever
// command started it (a start through sudo, a service or cron may lack the
// COMPUTERNAME the person's own start had).
#include <optional>
#include <string>
#include <string_view>

#include "kyt-identity/roster_store.h"

namespace kyt::store {

// The first non-empty label of the roster's rows about `self_id`; nullopt
// when it holds none.
std::optional<std::string> joined_label(const RosterStore& roster, std::string_view self_id);

// When COMPUTERNAME is unset (or empty), sets it in this process's
// environment to the label this node joined with, if it has one, so that
// the node goes on telling the others that label. Call it before any thread
// starts.
void keep_joined_label();

}  // namespace kyt::store
