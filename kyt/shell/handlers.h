#pragma once
// The `shell` command: the shell instances an endpoint (the owner) holds on
// this node, and the channels that drive them. Outcome lines go to standard
// error; listings and the bytes of `tunnel … recv` to standard output.
#include <optional>
#include <string>
#include <string_view>

#include "kyt/command_table.h"

namespace kyt::cli {

// The owner of a shell sub-command: `--owner` after the endpoint-id check
// ("INVALID_OWNER:{}: {}", exit 2), else the caller's own endpoint (its
// NO_SELF line `no_self`, exit 1). The owner, or the exit code.
std::expected<std::string, int> resolve_shell_owner(const OptText& owner, std::string_view no_self);

int cmd_shell_spawn(const ShellAction::Spawn& a);
int cmd_shell_list(const ShellAction::List& a, bool json);
int cmd_shell_teardown(const ShellAction::Teardown& a);
int cmd_shell_rename(const ShellAction::Rename& a);
int cmd_shell_cmd(const ShellAction::Cmd& a);
int cmd_shell_drive(const ShellAction::Drive& a);
int cmd_shell_tunnel(const ShellAction::Tunnel& a);
int cmd_shell_send(const ShellAction::Send& a);
int cmd_shell_relink(const ShellAction::Relink& a);

// The whole group, as plugged into the handler table.
int cmd_shell(const ShellAction& action, bool json);

}  // namespace kyt::cli
