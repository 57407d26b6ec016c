#pragma once
// The command tree of `kyt`: the root and its top-level commands. Each
// top-level command is defined with all its help texts in commands_<name>.cpp
// (the small messaging and session commands share commands_messaging.cpp);
// the root and the order of the commands are in commands_root.cpp.
#include "kyt/command_def.h"

namespace kyt::cli {

extern const CommandDef kSendCommand;
extern const CommandDef kRingCommand;
extern const CommandDef kReadyCommand;
extern const CommandDef kWhoamiCommand;
extern const CommandDef kSubnetCommand;
extern const CommandDef kHowToCommand;
extern const CommandDef kEndpointCommand;
extern const CommandDef kRcCommand;
extern const CommandDef kGrantCommand;
extern const CommandDef kAdapterCommand;
extern const CommandDef kShellCommand;
extern const CommandDef kNotifCommand;
extern const CommandDef kUpdateCommand;
extern const CommandDef kApiCommand;
extern const CommandDef kDaemonCommand;
extern const CommandDef kKytCommand;
extern const CommandDef kSpoolAuditCommand;

// The root command `kyt` with its global `--json` flag and the seventeen
// top-level commands in their order.
const CommandDef& cli_root();

// The parser's built-in `help` sub-command, offered by every command that has
// sub-commands.
const CommandDef& help_subcommand();

// The names of the top-level commands listed under "Agent commands"; every
// other visible one is a user command.
bool is_agent_command(std::string_view name);

}  // namespace kyt::cli
