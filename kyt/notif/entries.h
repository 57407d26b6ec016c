#pragma once
// The declarative entries of the notif commands: arguments, help and the
// run of each, in tree order. Read only while compiling (command_tree.h);
// each command's reading of its record and its handler are in its
// own file in this folder.
#include "kyt-cli/command_def.h"
#include "kyt/command_table.h"

namespace kyt::cli {

// ---- notif/list.cpp
constexpr ArgDef kNotifListArgs[] = {
    opt("subnet", "Limit to one subnet"),
};

int cmd_notif_list(const NotifAction::List& a, bool json);  // notif/list.cpp
inline constexpr CommandDef kNotifListCommand{
    .name = "list",
    .about = "List notifications (all member subnets, or one)",
    .args = kNotifListArgs,
    .run = run_record<NotifAction::List, &cmd_notif_list>,
};

// ---- notif/dismiss.cpp
constexpr ArgDef kDismissArgs[] = {
    pos("notif_id", "The notif id (as shown by `kyt notif list`)"),
};

int cmd_notif_dismiss(const NotifAction::Dismiss& a);  // notif/dismiss.cpp
inline constexpr CommandDef kNotifDismissCommand{
    .name = "dismiss",
    .about = "Dismiss (ack) a notification by id — latches, replicates subnet-wide",
    .args = kDismissArgs,
    .run = run_record<NotifAction::Dismiss, &cmd_notif_dismiss>,
};

// The group.
inline constexpr const CommandDef* kNotifCommands[] = {&kNotifListCommand, &kNotifDismissCommand};

inline constexpr CommandDef kNotifCommand{
    .name = "notif",
    .about = "Inspect and acknowledge notifications",
    .long_about = "Inspect and acknowledge notifications.\n\n"
                  "Dismissal is the explicit ack — it latches and replicates subnet-wide.",
    .subcommands = kNotifCommands,
    .sub_mode = SubMode::Required,
};

}  // namespace kyt::cli
