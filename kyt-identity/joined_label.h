#pragma once
// The label a node joined its subnets with: every command and daemon of the
// data home goes on using it, whoever runs it (a command through sudo, a
// service or cron may lack the COMPUTERNAME the first one had, or have
// another), so that the node has one label on every machine and in its own
// rows.
#include <optional>
#include <string>
#include <string_view>

#include "kyt-identity/roster_store.h"

namespace kyt::store {

// The first non-empty label of the roster's rows about `self_id`; nullopt
// when it holds none.
std::optional<std::string> joined_label(const RosterStore& roster, std::string_view self_id);

// Sets COMPUTERNAME in this process's environment to the label this node
// joined with, when it has one, whatever COMPUTERNAME said: the node goes on
// showing and telling the others that label. Without one (no subnet joined
// or created yet, or no data home to be found) COMPUTERNAME stays as it is.
// Call it before any thread starts.
void keep_joined_label();

}  // namespace kyt::store
