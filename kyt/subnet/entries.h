/*
 * Builds the constant tree behind `kyt subnet`: what each command accepts, what its help says and
 * which function runs it. An entry ties an argument array to a function pointer in `.run`, and the
 * group at the end collects the entries by address. Control reaches a handler by one of two
 * routes: run_record, instantiated with a record type and its handler, or a separate run function
 * that takes the Invocation itself. The strings in the argument arrays are also the keys that the
 * from_arg_matches functions read, so a renamed argument has to change on both sides.
 */
#pragma once
// The declarative entries of the subnet commands: arguments, help and the
// run of each, in tree order. Read only while compiling (command_tree.h);
// each command's reading of its record and its handler are in its
// own file in this folder.
#include "kyt-cli/command_def.h"
#include "kyt/command_table.h"

namespace kyt::cli {

// ---- subnet/status.cpp
constexpr ArgDef kStatusArgs[] = {
    pos_opt("name", "Limit to one subnet (all member subnets otherwise)"),
    flag("nodes", "Per-node rows: label, online/offline, [online endpoints/total]"),
};

// Declared ahead of the entry because a constexpr initializer can take the address only of a
// function already declared. It takes the Invocation, not a record: cmd_subnet_status also wants a
// hints flag, which is not among the arguments above.
int run_subnet_status(const Invocation& in);  // subnet/status.cpp
// The first sentence of `.long_about` repeats `.about` with a full stop added, then a blank line
// opens the details. The other entries follow the same pattern, so a reworded summary has to be
// changed in both strings.
inline constexpr CommandDef kSubnetStatusCommand{
    .name = "status",
    .about = "Show subnet membership: name, paired nodes, endpoints",
    .long_about = "Show subnet membership: name, paired nodes, endpoints.\n\n"
                  "Never prints seeds, epochs, or pairing codes. Bare `kyt subnet` is the same view.",
    .args = kStatusArgs,
    .run = run_subnet_status,
};

// ---- subnet/create.cpp
constexpr ArgDef kCreateArgs[] = {
    pos("name", "The new subnet's name"),
};

// Has to match the definition's parameter list exactly. A differing list would declare a second
// overload, and the entry below would then point at a function that nobody defines, which shows up
// only when linking.
int cmd_subnet_create(const SubnetAction::Create& args);  // subnet/create.cpp
// The handler is a template argument of run_record, so `.run` is a plain function pointer with the
// record type and handler fixed at compile time; no lookup by name takes place at run time.
inline constexpr CommandDef kSubnetCreateCommand{
    .name = "create",
    .about = "Mint a fresh subnet and print its joining material",
    .long_about = "Mint a fresh subnet and print its joining material.\n\n"
                  "This node becomes the sole seed-holder. Prints the current 6-digit code, the `otpauth://` "
                  "provisioning URI, and a terminal QR of it. Gated behind OS elevation (the seed-reveal path).",
    .args = kCreateArgs,
    .run = run_record<SubnetAction::Create, &cmd_subnet_create>,
};

// ---- subnet/show_code.cpp
constexpr ArgDef kShowCodeArgs[] = {
    pos_opt("name", "Which subnet's code to show. Required only when the node holds several"),
};

// Takes `json` beside the record, unlike the other handlers passed to run_record here. A change to
// run_record therefore has to keep both handler shapes working: the record alone, and the record
// followed by the JSON flag.
int cmd_subnet_show_code(const SubnetAction::ShowCode& args, bool json);  // subnet/show_code.cpp
// The name is optional to the parser, although the command may still need it: whether it can be
// left out depends on how many subnets the node holds, which is known only at run time. The
// handler therefore makes that refusal, not the argument definition.
inline constexpr CommandDef kSubnetShowCodeCommand{
    .name = "show-code",
    .about = "Show a subnet's current 6-digit pairing code (+ URI and QR)",
    .long_about = "Show a subnet's current 6-digit pairing code (+ URI and QR).\n\n"
                  "The re-provisioning surface: prints the same joining material as `create` — current code, "
                  "`otpauth://` URI, terminal QR, expiry. Gated behind OS elevation (or read the code from your "
                  "authenticator app). With no name the node's sole subnet is used; if it holds several, the name "
                  "is required (never guessed).",
    .args = kShowCodeArgs,
    .run = run_record<SubnetAction::ShowCode, &cmd_subnet_show_code>,
};

// ---- subnet/join.cpp
constexpr ArgDef kJoinArgs[] = {
    pos_opt("name", "The subnet to join (as named on the member machine)"),
    opt("code",
        "The current 6-digit code (`sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet show-code` on a member "
        "machine, or your authenticator app)"),
    flag("verbose",
         "Print a detailed discovery trace (rendezvous attempts, elapsed vs deadline, the last concrete error) "
         "when the search struggles or fails — for diagnosing a join that can't find a member"),
};

int cmd_subnet_join(const SubnetAction::Join& args);  // subnet/join.cpp
// Leaving out `code` selects a different path in join.cpp, not just a prompt. With it, one
// pair_join request carries name and code, and a wrong code ends the command. Without it,
// pair_meet finds a member first and the typed code goes to that session, with up to three tries:
// wrong codes on tries 1 and 2 prompt again, one on try 3 fails. Both arguments are optional here
// so that the handler can ask for them.
inline constexpr CommandDef kSubnetJoinCommand{
    .name = "join",
    .about = "Pair this machine into an existing subnet (guided)",
    .long_about = "Pair this machine into an existing subnet (guided).\n\n"
                  "Finds a member machine through a rendezvous on the local network (this build has no relays: "
                  "the member must be reachable on the same network) and runs the code-authenticated pairing "
                  "ceremony against it; when several machines answer for the name, each is tried. Prompts for the name and code when omitted (interactive terminals). Gated "
                  "behind OS elevation — joining enrolls this whole machine.",
    .args = kJoinArgs,
    .run = run_record<SubnetAction::Join, &cmd_subnet_join>,
};

// ---- subnet/leave.cpp
constexpr ArgDef kLeaveArgs[] = {
    pos("name", "The held subnet to leave"),
};

int cmd_subnet_leave(const SubnetAction::Leave& args);  // subnet/leave.cpp
// The name is required, unlike that of show-code: a command that destroys trust material does not
// pick the sole subnet by itself. The help lists what leave.cpp deletes, so state newly removed
// there belongs in this text too.
inline constexpr CommandDef kSubnetLeaveCommand{
    .name = "leave",
    .about = "Exit a subnet: drop its membership and trust material from this node",
    .long_about = "Exit a subnet: drop its membership and trust material from this node.\n\n"
                  "Removes the subnet's seed, its trust rows, its serve-state, and its registry snapshot here. "
                  "Gated behind OS elevation (membership exit destroys trust material). The remaining members still "
                  "hold the old seed — rotate it there if this machine should not rejoin.",
    .args = kLeaveArgs,
    .run = run_record<SubnetAction::Leave, &cmd_subnet_leave>,
};

// ---- subnet/prune.cpp
constexpr ArgDef kPruneArgs[] = {
    pos("node", "The dead identity: pubkey hex, unambiguous prefix, or label"),
};

int cmd_subnet_prune(const SubnetAction::Prune& args);  // subnet/prune.cpp
// Takes exactly one identity, read under the key `node`; revoke uses `nodes` and accepts several.
// The handler refuses a prefix that fits more than one identity instead of pruning them all.
inline constexpr CommandDef kSubnetPruneCommand{
    .name = "prune",
    .about = "Remove a dead node identity's trust rows (and registry rows)",
    .long_about = "Remove a dead node identity's trust rows (and registry rows).\n\n"
                  "The cleanup verb for a machine that re-paired under a new identity or is gone for good: its stale "
                  "trust rows cost a dial every pump tick. Takes a full pubkey hex, an unambiguous prefix, or a node "
                  "label. Gated behind OS elevation (trust mutation).",
    .args = kPruneArgs,
    .run = run_record<SubnetAction::Prune, &cmd_subnet_prune>,
};

// ---- subnet/revoke.cpp
constexpr ArgDef kSubnetRevokeArgs[] = {
    pos("nodes", "The identities to revoke: pubkey hex, unambiguous prefix, or label").many(),
    flag("force_rotate_seed",
         "Rotate the seed immediately instead of at the window's close — the compromised-node path (a benign "
         "offliner may then fall behind and must re-pair rather than re-seed)"),
};

int cmd_subnet_revoke(const SubnetAction::Revoke& args);  // subnet/revoke.cpp
// many() lets one call name several targets. The key is written `force_rotate_seed` while the help
// text spells the option --force-rotate-seed, so renaming it means editing the prose as well. As
// the help describes the window, two revokes half an hour apart under the default of 1h share one
// rotation and one epoch bump.
inline constexpr CommandDef kSubnetRevokeCommand{
    .name = "revoke",
    .about = "Revoke node(s) fleet-wide and rotate the subnet seed",
    .long_about = "Revoke node(s) fleet-wide and rotate the subnet seed.\n\n"
                  "The real revocation (vs `prune`'s local cleanup): writes a PROPAGATING roster tombstone now — so "
                  "every member drops the node within a roster round — then schedules one seed rotation at the "
                  "close of a coalescing window (default 1h); further revokes in the window join the same rotation "
                  "(one epoch bump). Benign offliners auto-heal across the rotation (re-seed grace). Until the "
                  "seed rotates, anyone who holds it (the revoked node included) can make a current code: members "
                  "refuse to pair the revoked node again until then, but not a new node made with the seed, so "
                  "revoke a machine that is not trusted with --force-rotate-seed. After the rotation the revoked "
                  "node can pair again only with a code a member shows it. Each target is a pubkey hex, an "
                  "unambiguous prefix, or a label. Gated behind OS elevation.",
    .args = kSubnetRevokeArgs,
    .run = run_record<SubnetAction::Revoke, &cmd_subnet_revoke>,
};

// ---- subnet/detach.cpp
constexpr ArgDef kDetachArgs[] = {
    pos("name", "The held subnet to stop serving"),
    flag("save", "Also persist as the startup default (survives daemon restarts)"),
};

// Not a run_record entry, because cmd_subnet_serve takes no record but a name and two flags. This
// function reads the Detach record, then passes its name, a fixed `true` for `detached`, and its
// `save` flag.
int run_subnet_detach(const Invocation& in);  // subnet/detach.cpp
inline constexpr CommandDef kSubnetDetachCommand{
    .name = "detach",
    .about = "Stop serving a held subnet (the daemon keeps running)",
    .long_about = "Stop serving a held subnet (the daemon keeps running).\n\n"
                  "The membership (seed) stays on disk, but this node neither advertises into nor connects to the "
                  "subnet — pairing responder, rendezvous meet, and registry gossip all skip it. Takes effect within "
                  "one pump cadence; `kyt subnet attach` reverses it.",
    .args = kDetachArgs,
    .run = run_subnet_detach,
};

// ---- subnet/attach.cpp
constexpr ArgDef kAttachArgs[] = {
    pos("name", "The held subnet to serve again"),
    flag("save", "Also persist as the startup default (survives daemon restarts)"),
};

int run_subnet_attach(const Invocation& in);  // subnet/attach.cpp
// Its arguments carry the same keys as those of detach, `name` and `save`, since both commands set
// the same serving state in opposite directions. An option added to one usually needs its twin in
// the other.
inline constexpr CommandDef kSubnetAttachCommand{
    .name = "attach",
    .about = "Resume serving a detached subnet",
    .long_about = "Resume serving a detached subnet.\n\n"
                  "Advertising + connecting restart within one pump cadence.",
    .args = kAttachArgs,
    .run = run_subnet_attach,
};

// ---- subnet/notify.cpp
constexpr ArgDef kNotifyArgs[] = {
    pos_opt("body", "Notification body: UTF-8 text of at most 65536 bytes (read from stdin when omitted)"),
    opt("target", "Target subnet (defaults to the calling endpoint's home subnet)"),
    opt("from", "Issuer endpoint id (auto-detected from session if omitted)"),
};

int cmd_subnet_notify(const SubnetAction::Notify& a);  // subnet/notify.cpp
// Nothing is required by the parser; each omitted argument has its own fallback in the handler:
// standard input for `body`, the issuer's home subnet for `target`, the detected session for
// `from`. The 65536 in the help of `body` is plain text, while the check uses
// daemon::kMaxNotifBody, so a new limit must be written in both places.
inline constexpr CommandDef kSubnetNotifyCommand{
    .name = "notify",
    .about = "Issue a subnet-wide user notification",
    .long_about = "Issue a subnet-wide user notification.\n\n"
                  "Produced into the replicated notification spool and first-fired at the user's most-recently-"
                  "active endpoint in that subnet. Body from the trailing arg, or stdin when omitted. Targets the "
                  "calling endpoint's HOME subnet unless `--target` names another; a caller whose home subnet cannot "
                  "be found and that gives no `--target` is refused.",
    .args = kNotifyArgs,
    .run = run_record<SubnetAction::Notify, &cmd_subnet_notify>,
};

// The group.
inline constexpr const CommandDef* kSubnetCommands[] = {
    &kSubnetStatusCommand, &kSubnetCreateCommand, &kSubnetShowCodeCommand, &kSubnetJoinCommand,
    &kSubnetLeaveCommand,  &kSubnetPruneCommand,  &kSubnetRevokeCommand,   &kSubnetDetachCommand,
    &kSubnetAttachCommand, &kSubnetNotifyCommand,
};

// SubMode::Optional is what lets a bare `kyt subnet` through to `.run`; with a subcommand, that
// entry's own run is used. A new command must also be added to kSubnetCommands, because defining
// its CommandDef alone does not put it in the tree.
inline constexpr CommandDef kSubnetCommand{
    .name = "subnet",
    .about = "Subnet membership: status, create, show-code",
    .long_about = "Subnet membership: status, create, show-code.\n\n"
                  "A subnet is a private group of paired machines — your agents reach each other across every "
                  "member node. Bare `kyt subnet` shows the membership status view.",
    .subcommands = kSubnetCommands,
    .sub_mode = SubMode::Optional,
    .run = run_subnet_overview,
};

}  // namespace kyt::cli
