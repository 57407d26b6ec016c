// The `update` command: self-update operations.
#include "kyt/command_tree.h"

namespace kyt::cli {

namespace {

// Without this flag the install and the daemon restart remain two steps, and the running daemon
// stays on the previous version in between.
constexpr ArgDef kApplyArgs[] = {
    flag("finish",
         "Finish onto the new version in one step: install it, then restart the daemon so both the coordinator "
         "and every live agent run the new version. Hosted sessions come back automatically — no manual restart. "
         "Without this flag, install alone leaves the running daemon on the previous version until you restart "
         "it yourself"),
};

// All three are independent: no conflicts are declared, so --channel and --tag can be given
// together as far as the table goes. The apply flag shares its word with the `apply` action
// without clashing, since one is an argument id and the other a command name.
constexpr ArgDef kFetchArgs[] = {
    opt("channel",
        "Accept a release on this channel instead of the node's pin (e.g. `beta`). Default: the node's pinned "
        "channel"),
    opt("tag", "Fetch a specific release tag (e.g. `v0.3.1`) instead of the latest"),
    flag("apply",
         "Fetch then install in one step — apply the staged update even if the latest was already downloaded. "
         "The one-shot \"get me to the latest\""),
};

constexpr CommandDef kApply{
    .name = "apply",
    .about = "Apply the staged, verified self-update now",
    .args = kApplyArgs,
};

// Fetching stops at staging unless --apply is given; otherwise `kyt update apply` is the separate
// second step.
constexpr CommandDef kFetch{
    .name = "fetch",
    .about = "Fetch the latest signed release from the GitHub origin and stage it (then `kyt update apply`). "
             "Bootstraps a node with no peer to pull from",
    .args = kFetchArgs,
};

constexpr const CommandDef* kActions[] = {&kApply, &kFetch};

}  // namespace

// One of the two actions has to follow, so that a bare `kyt update` does not count as consent to
// install.
extern constexpr CommandDef kUpdateCommand{
    .name = "update",
    .about = "Self-update operations",
    .long_about = "Self-update operations.\n\n"
                  "`apply` is the explicit ack named by the update-consent notification; it re-verifies the staged "
                  "release before touching the live daemon.",
    .subcommands = kActions,
    .sub_mode = SubMode::Required,
};

}  // namespace kyt::cli
