// The root command and the order of the top-level commands.
#include <algorithm>
#include <array>

#include "kyt/command_tree.h"

namespace kyt::cli {

namespace {

// Global, so it is meant to be given along with the commands below the root and not just to the
// root itself.
constexpr ArgDef kRootArgs[] = {
    flag("json",
         "Emit machine-readable JSON instead of the human view. Honored by the read/status commands "
         "(list, whoami, status, description, role, the *-list queries, how-to); action commands "
         "ignore it")
        .make_global(),
};

// Holds only addresses of constants defined in other files, so the order in which those files are
// initialized does not matter.
constexpr const CommandDef* kTopLevel[] = {
    &kSendCommand,    &kRingCommand,  &kReadyCommand, &kWhoamiCommand, &kSubnetCommand, &kHowToCommand,
    &kEndpointCommand, &kRcCommand,   &kGrantCommand, &kAdapterCommand, &kShellCommand, &kNotifCommand,
    &kUpdateCommand,  &kApiCommand,   &kDaemonCommand, &kKytCommand,   &kSpoolAuditCommand,
};

constexpr CommandDef kRoot{
    .name = kProgramName,
    .about = "kyt — a harness-independent core for an agent ecosystem: inter-agent messaging, live-agent "
             "lifecycle, terminal hosting, P2P networking, seamless self-update. Docs: "
             "https://github.com/Dornwick/kyt-releases",
    .args = kRootArgs,
    .subcommands = kTopLevel,
    .sub_mode = SubMode::Optional,
};

// Optional and repeatable: `kyt help` gives no values, while `kyt help daemon run` gives two,
// which together name a nested command.
constexpr ArgDef kHelpArgs[] = {
    pos_opt("command", "Print help for the subcommand(s)").many().with_value_name("COMMAND"),
};

// Kept out of kTopLevel, so a walk from cli_root() does not reach it; callers get it through
// help_subcommand().
constexpr CommandDef kHelp{
    .name = "help",
    .about = "Print this message or the help of the given subcommand(s)",
    .args = kHelpArgs,
};

// Keep the size equal to the number of names. Too small fails to compile, while too large leaves
// empty entries, and is_agent_command("") would then return true.
constexpr std::array<std::string_view, 8> kAgentCommands = {
    "api", "endpoint", "how-to", "ready", "ring", "send", "shell", "whoami",
};

}  // namespace

const CommandDef& cli_root() { return kRoot; }

const CommandDef& help_subcommand() { return kHelp; }

// Exact, case-sensitive match: "send" is found, "Send" is not, and neither is a hidden command
// such as "spool-audit".
bool is_agent_command(std::string_view name) {
  return std::find(kAgentCommands.begin(), kAgentCommands.end(), name) != kAgentCommands.end();
}

}  // namespace kyt::cli
