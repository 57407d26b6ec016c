/*
 * Compile-time tables that describe `kyt shell` and its actions to the command parser. Each action
 * pairs an argument array with a CommandDef, kShellActions gathers the addresses of those
 * definitions, and kShellCommand hangs them under one parent. Only the parent has a run, so every
 * action reaches its handler through cmd_shell, carried in a ShellAction. The readers in shell.cpp
 * fetch values by the argument names written here, so a renamed argument must change in both
 * places.
 */
#pragma once
// The declarative entries of kyt shell and its actions: arguments, help and the
// run of each, in tree order. Read only while compiling (command_tree.h);
// each command's reading of its record and its handler are in its
// own file in this folder.
#include "kyt-cli/command_def.h"
#include "kyt/command_table.h"

namespace kyt::cli {

// ---- shell/shell.cpp
constexpr ArgDef kSpawnArgs[] = {
    pos("adapter", "The providing shell adapter (must be registered + active)"),
    opt("alias",
        "Optional owner-unique friendly label (interchangeable with the canonical id for addressing; never "
        "obscures the adapter)"),
    opt("owner", "Owning endpoint id (auto-detected from session if omitted)"),
};

// The owner is optional throughout the group. When it is left out, resolve_shell_owner falls back
// to the caller's own endpoint.
constexpr ArgDef kShellListArgs[] = {
    opt("owner"),
};

constexpr ArgDef kTeardownArgs[] = {
    pos("shell_ref", "Canonical id or alias"),
    opt("owner"),
};

// Order matters: the instance comes first, then its new label. The new alias has to pass the same
// check as an endpoint id.
constexpr ArgDef kShellRenameArgs[] = {
    pos("shell_ref", "Canonical id or current alias"),
    pos("alias", "The new alias"),
    opt("owner"),
};

// The trailing op gathers the remaining words and is read back as a list: `cmd lamp-1 set level 5`
// gives shell_ref `lamp-1` and op `set`, `level`, `5`.
constexpr ArgDef kCmdArgs[] = {
    pos("shell_ref", "Canonical id or alias"),
    pos_opt("op", "The capability op + args (vocabulary-checked against the manifest)").trailing(),
    opt("owner"),
};

// The option is typed as `--type` but stored under `drive_type`, the key its reader asks for. It
// is required although it is an option, so the reader takes it as plain text and not as an
// optional value.
constexpr ArgDef kDriveArgs[] = {
    pos("shell_ref", "Canonical id or alias"),
    opt("drive_type", "The drive payload type (vocabulary-checked against `[shell.drive]`)")
        .with_long("type")
        .require(),
    pos("payload", "The opaque control payload (descriptive text / encoded blob reference)"),
    opt("owner"),
};

// The direction is a plain string at this level; neither this entry nor its reader narrows it to
// the two words, so cmd_shell_tunnel gets it as typed.
constexpr ArgDef kShellTunnelArgs[] = {
    pos("shell_ref", "Canonical id or alias"),
    pos("direction", "`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)"),
    opt("owner"),
};

// Text and file are independent options here: either one, both or neither fits these definitions.
// The file is declared as a path to match the opt_path call in its reader.
constexpr ArgDef kShellSendArgs[] = {
    pos("shell_ref", "Canonical id or alias"),
    pos_opt("text", "The text payload"),
    opt("file", "A file to transfer to the shell").as(ValueKind::Path),
    opt("owner"),
};

constexpr ArgDef kRelinkArgs[] = {
    pos("shell_ref", "Canonical id or alias"),
    opt("owner"),
};

constexpr CommandDef kSpawn{
    .name = "spawn",
    .about = "Mint a NEW shell instance of a registered `kind=\"shell\"` adapter: canonical id `<adapter>-<n>` "
             "(smallest free n; teardown frees slots), starting offline (the launch + bind handshake brings it "
             "online)",
    .args = kSpawnArgs,
};

constexpr CommandDef kShellList{
    .name = "list",
    .about = "List this owner's instances: canonical id, alias, adapter, status",
    .args = kShellListArgs,
};

constexpr CommandDef kTeardown{
    .name = "teardown",
    .about = "Destroy an instance (perch removed; mint slot + alias freed)",
    .args = kTeardownArgs,
};

constexpr CommandDef kRename{
    .name = "rename",
    .about = "Set/replace an instance's alias (owner-unique)",
    .args = kShellRenameArgs,
};

constexpr CommandDef kCmd{
    .name = "cmd",
    .about = "Drive the shell with a typed capability command (the durable command channel): the op + positional "
             "args are vocabulary-checked against the manifest's `[shell.capabilities]`, spooled on the shell "
             "perch, and drained by the manifest's `command_receipt` mode (relay / stdin)",
    .args = kCmdArgs,
};

constexpr CommandDef kDrive{
    .name = "drive",
    .about = "Drive the shell with a typed, EPHEMERAL control payload: the owner→shell mirror of sensory. The "
             "drive-type is vocabulary-checked against `[shell.drive]`, held in a single latest-wins in-memory "
             "slot on the daemon, and drained by the shell's `api drive-poll --link`. NEVER spooled — an offline "
             "shell drops the payload with a diagnostic (control is live-or-drop, never replayed)",
    .args = kDriveArgs,
};

constexpr CommandDef kShellTunnel{
    .name = "tunnel",
    .about = "Use the shell's opaque byte TUNNEL: a held, reliable-ordered QUIC stream the channel taxonomy never "
             "reinterprets (first consumer: USB/IP URB traffic). `send` pipes raw stdin bytes into the tunnel; "
             "`recv` drains buffered bytes to stdout. The shell opts in via `[shell.tunnel]`; the tunnel lives "
             "for the link (a link-break closes it). Poll-drained at the surface",
    .args = kShellTunnelArgs,
};

constexpr CommandDef kShellSend{
    .name = "send",
    .about = "Send a text and/or file payload down the durable 2-way text+file channel (agent→shell; the shell "
             "answers via ordinary `kyt send`). File transfers are progress-queryable by xfer id",
    .args = kShellSendArgs,
};

constexpr CommandDef kRelink{
    .name = "relink",
    .about = "Bring an existing offline (persistent) instance back online: re-spawns the binary with a fresh link "
             "token; the perch onlines at its bind",
    .args = kRelinkArgs,
};

// Each name listed here has a reader of the same name in kShellReaders. A new action needs an
// entry here, a reader there, an alternative in ShellAction and a branch in cmd_shell.
constexpr const CommandDef* kShellActions[] = {
    &kSpawn, &kShellList, &kTeardown, &kRename, &kCmd, &kDrive, &kShellTunnel, &kShellSend, &kRelink,
};

// Declared here because run_record below takes its address as a template argument; the signature
// must stay the same as in handlers.h.
int cmd_shell(const ShellAction& action, bool json);  // shell/instances.cpp
inline constexpr CommandDef kShellCommand{
    .name = "shell",
    .about = "Shell instances: mint, list, drive, tear down owned surfaces",
    .long_about = "Shell instances: mint, list, drive, tear down owned surfaces.\n\n"
                  "The driven surfaces this agent owns. `spawn` MINTS a new instance identity (`<adapter>-<n>`) — "
                  "it is not the online switch; bringing an existing offline instance back is `relink` / "
                  "`persistent` / wake.",
    .subcommands = kShellActions,
    .sub_mode = SubMode::Required,
    .run = run_record<ShellAction, &cmd_shell>,
};

}  // namespace kyt::cli
