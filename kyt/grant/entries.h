#pragma once
// The declarative entries of kyt grant and its actions: arguments, help and the
// run of each, in tree order. Read only while compiling (command_tree.h);
// each command's reading of its record and its handler are in its
// own file in this folder.
#include "kyt-cli/command_def.h"
#include "kyt/command_table.h"

namespace kyt::cli {

// ---- grant/grant.cpp
constexpr ArgDef kGrantAddArgs[] = {
    pos("capability", "The gated capability id (e.g. spawn-shell, owner-shutdown)"),
    pos("agent", "The subject agent (endpoint id)"),
    opt("qualifier",
        "Narrower target within the node (e.g. the shell-adapter name for spawn-shell). Omitted = the node-wide "
        "row; the two never match each other"),
};

constexpr ArgDef kGrantRevokeArgs[] = {
    pos("capability"),
    pos("agent"),
    opt("qualifier"),
};

constexpr ArgDef kGrantListArgs[] = {
    pos_opt("agent"),
};

constexpr CommandDef kGrantAdd{
    .name = "add",
    .about = "Record a grant: `agent` may exercise `capability` on this node. Refuses the reserved deferred "
             "capability ids (remote-exec, instantiate-anywhere) — their gate refuses unconditionally, so a row "
             "would only be a footgun-in-waiting",
    .args = kGrantAddArgs,
};

constexpr CommandDef kRevoke{
    .name = "revoke",
    .about = "Remove the exact grant row. Never widens or narrows neighbours: only the named (capability, agent, "
             "qualifier) tuple goes",
    .args = kGrantRevokeArgs,
};

constexpr CommandDef kGrantList{
    .name = "list",
    .about = "List grant rows (all, or one agent's)",
    .args = kGrantListArgs,
};

constexpr const CommandDef* kGrantActions[] = {&kGrantAdd, &kRevoke, &kGrantList};

int cmd_grant(const GrantAction& action, bool json);  // grant/grant.cpp
inline constexpr CommandDef kGrantCommand{
    .name = "grant",
    .about = "Consent grant store: gated capabilities held on this node",
    .long_about = "Consent grant store: gated capabilities held on this node.\n\n"
                  "Default-deny (the access whitelist's opposite polarity). An ungranted ask escalates "
                  "interactively; `add` is the durable allow-always answer.",
    .subcommands = kGrantActions,
    .sub_mode = SubMode::Required,
    .run = run_record<GrantAction, &cmd_grant>,
};

}  // namespace kyt::cli
