/*
 * Builds the `update` branch of the command tree as compile-time constants. An argument array
 * feeds each of the two leaf commands, an array of pointers collects the leaves, and the group
 * entry points at that array. Control leaves the tables through a leaf's `run`, an instantiation
 * of `run_record` over one action record and the handler that takes it. Order matters here: each
 * argument array and handler declaration has to stand before the entry that names it, and both
 * leaves before the group.
 */
#pragma once
// The declarative entries of the update commands: arguments, help and the
// run of each, in tree order. Read only while compiling (command_tree.h);
// each command's reading of its record and its handler are in its
// own file in this folder.
#include "kyt-cli/command_def.h"
#include "kyt/command_table.h"

namespace kyt::cli {

// ---- update/apply.cpp
constexpr ArgDef kApplyArgs[] = {
    flag("finish",
         "Finish onto the new version in one step: install it, then restart the daemon so both the coordinator "
         "and every live agent run the new version. Hosted sessions come back automatically — no manual restart; "
         "shells end with the old daemon and stay offline. "
         "Without this flag the daemon restarts only its brain onto the new version and tries it; its broker "
         "runs the previous version until the daemon restarts"),
};

// Declared again so that its address can be a template argument below. The signature has to stay
// equal to the one in commands.h: another parameter type would declare a separate overload that
// has no definition, and linking would fail.
int cmd_update_apply(const UpdateAction::Apply& a);  // update/apply.cpp
// `fetch --apply` does not come through this entry: it calls the handler directly with a record it
// builds itself, so a new argument here also needs a value there.
inline constexpr CommandDef kUpdateApplyCommand{
    .name = "apply",
    .about = "Apply the staged, verified self-update now",
    .args = kApplyArgs,
    .run = run_record<UpdateAction::Apply, &cmd_update_apply>,
};

// ---- update/fetch.cpp
constexpr ArgDef kFetchArgs[] = {
    opt("channel",
        "Accept a release on this channel instead of the node's pin (e.g. `beta`). Default: the node's pinned "
        "channel"),
    opt("tag", "Fetch a specific release tag (e.g. `v0.3.1`) instead of the latest"),
    flag("apply",
         "Fetch then install in one step — apply the staged update even if the latest was already downloaded. "
         "The one-shot \"get me to the latest\""),
};

int cmd_update_fetch(const UpdateAction::Fetch& a);  // update/fetch.cpp
// The argument names are the link to `UpdateAction::Fetch::from_arg_matches`, which reads
// "channel", "tag" and "apply" by the same strings; rename them in both places. An omitted `tag`
// stays an empty optional, and that selects the `latest` address.
inline constexpr CommandDef kUpdateFetchCommand{
    .name = "fetch",
    .about = "Fetch the latest signed release from the GitHub origin and stage it (then `kyt update apply`). "
             "Bootstraps a node with no peer to pull from",
    .args = kFetchArgs,
    .run = run_record<UpdateAction::Fetch, &cmd_update_fetch>,
};

// The group.
inline constexpr const CommandDef* kUpdateCommands[] = {&kUpdateApplyCommand, &kUpdateFetchCommand};

// The group has no `run` of its own and requires a subcommand, so work is done only by a leaf. The
// waiting times, file names and quoted status lines in the long text are plain words that nothing
// here ties to the daemon's behaviour: a change there has to be carried over by hand.
inline constexpr CommandDef kUpdateCommand{
    .name = "update",
    .about = "Self-update operations",
    .long_about = "Self-update operations.\n\n"
                  "`apply` is the explicit ack named by the update-consent notification; it re-verifies the staged "
                  "release before touching the live daemon.\n\n"
                  "While the daemon tries a new build, that build is the installed `kyt`: a build that cannot start "
                  "makes every `kyt` command fail until the daemon rolls it back (about 15 s), and one that hangs "
                  "makes each `kyt` command started meanwhile hang too (interrupt it; the daemon gives up on the "
                  "build within 30 s and puts the previous one back). `kyt daemon status` shows a trial under way "
                  "and the last rollback. If the daemon was "
                  "stopped or killed during that trial, the previous build the update kept beside it gets you back: "
                  "`<folder of kyt>/kyt.old-<version> daemon start` (<version> is the counter of the release being "
                  "tried) starts the daemon, runs the trial again and, should the new build fail it, puts the "
                  "previous build back as `kyt`.\n\n"
                  "A build that came up and then keeps crashing was kept (`kyt daemon status` says \"brain: keeps "
                  "restarting\"). The previous build is still beside it: "
                  "`<folder of kyt>/kyt.old-<version> daemon stop --force`, then "
                  "`mv <folder of kyt>/kyt.old-<version> <folder of kyt>/kyt` and `kyt daemon start` run it again. "
                  "`kyt update apply` would install the failing release again: wait for a newer one. Where several "
                  "data homes run one install folder's `kyt`, that `mv` puts the previous build back for all of "
                  "them; `ln <folder of kyt>/kyt <folder of kyt>/kyt.quarantined-<version>` before it keeps the "
                  "build their daemons run in the folder until they restart. A rollback does that by itself: while "
                  "processes of other data homes run the failed build, it stays beside `kyt` as "
                  "`kyt.quarantined-<version>`, which is never a way back and which the next apply or daemon start "
                  "removes once nothing runs it.\n\n"
                  "There is no `kyt update status`: the `update:` line of `kyt daemon status` says where the update "
                  "stands (a trial under way, the last rollback and why, a release applied but no longer "
                  "installed).",
    .subcommands = kUpdateCommands,
    .sub_mode = SubMode::Required,
};

}  // namespace kyt::cli
