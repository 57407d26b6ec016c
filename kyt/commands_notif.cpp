// The `notif` command: inspecting and acknowledging notifications.
#include "kyt/command_tree.h"

namespace kyt::cli {

namespace {

// Not required: without it the listing covers all member subnets.
constexpr ArgDef kListArgs[] = {
    opt("subnet", "Limit to one subnet"),
};

// Required positional; the value to pass is the id printed by `kyt notif list`.
constexpr ArgDef kDismissArgs[] = {
    pos("notif_id", "The notif id (as shown by `kyt notif list`)"),
};

constexpr CommandDef kList{
    .name = "list",
    .about = "List notifications (all member subnets, or one)",
    .args = kListArgs,
};

constexpr CommandDef kDismiss{
    .name = "dismiss",
    .about = "Dismiss (ack) a notification by id — latches, replicates subnet-wide",
    .args = kDismissArgs,
};

constexpr const CommandDef* kActions[] = {&kList, &kDismiss};

}  // namespace

// SubMode::Required, unlike daemon: list or dismiss has to follow, as the group has no view of its
// own.
extern constexpr CommandDef kNotifCommand{
    .name = "notif",
    .about = "Inspect and acknowledge notifications",
    .long_about = "Inspect and acknowledge notifications.\n\n"
                  "Dismissal is the explicit ack — it latches and replicates subnet-wide.",
    .subcommands = kActions,
    .sub_mode = SubMode::Required,
};

}  // namespace kyt::cli
