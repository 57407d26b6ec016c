#pragma once
// The `subnet`, `grant` and `shell` command handlers, as plugged into the
// handler table. Outcome lines go to standard error; tables, listings, JSON
// documents and joining-code material to standard output.
#include <optional>
#include <string>
#include <string_view>

#include "kyt/command_table.h"

namespace kyt::cli {

// kyt subnet create: 0, 1 (save or daemon start failed), 2 (name refused or
// taken), 3 (not elevated).
int cmd_subnet_create(const SubnetAction::Create& args);
// kyt subnet show-code: 0, 1 (corrupt seed), 2 (no such / no / several
// subnets), 3 (not elevated).
int cmd_subnet_show_code(const SubnetAction::ShowCode& args, bool json);
// kyt subnet join: 0 joined (or already a member), 1 failed, 2 usage, 3 not
// elevated.
int cmd_subnet_join(const SubnetAction::Join& args);
// kyt subnet leave: 0, 1 (a store failed), 2 (no such subnet), 3.
int cmd_subnet_leave(const SubnetAction::Leave& args);
// kyt subnet prune: 0, 1 (no match, ambiguous, own identity, save), 3.
int cmd_subnet_prune(const SubnetAction::Prune& args);
// kyt subnet revoke: 0, 1 (nothing resolved, a store failed), 3.
int cmd_subnet_revoke(const SubnetAction::Revoke& args);
// kyt subnet status and the bare kyt subnet: 0, 2 (no such subnet).
int cmd_subnet_status(const SubnetAction::Status& args, bool hints, bool json);
// kyt subnet detach / attach: 0, 1 (a store failed), 2 (no such subnet).
int cmd_subnet_serve(const std::string& name, bool detached, bool save);

// kyt grant add / revoke / list: 0, 1 (refused, not found, save failed).
int cmd_grant(const GrantAction& action, bool json);

// The refusal of a subnet name that cannot name a subnet (it becomes a file
// name): "USAGE: invalid subnet name '<name>' — no '/', '\' or control
// characters" on standard error; nullopt when the name is fine, else the
// exit code 2.
std::optional<int> refuse_bad_subnet_name(std::string_view name);

}  // namespace kyt::cli
