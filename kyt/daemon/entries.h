/*
 * Builds the `daemon` command group as constants that tie each command's arguments and help to the
 * function that runs it. For run, stop and brain, run_record is given a record type and a handler
 * taking that record, so parsed arguments reach the handler as typed fields. start and status
 * declare no arguments and name their function directly. The record types read arguments by id, as
 * Brain::from_arg_matches does, so the ids here and the strings used there must change together.
 * Definitions come first and the group last, because the group takes their addresses.
 */
#pragma once
// The declarative entries of the daemon commands: arguments, help and the
// run of each, in tree order. Read only while compiling (command_tree.h);
// each command's reading of its record and its handler are in its
// own file in this folder.
#include "kyt-cli/command_def.h"
#include "kyt/command_table.h"

namespace kyt::cli {

// ---- daemon/run.cpp
constexpr ArgDef kRunArgs[] = {
    flag("detached",
         "Hidden (REQ-HAZARD-WMI-DAEMON-WINDOW): set by the auto-start LADDER on every rung so the broker "
         "FreeConsole()s its own console at startup (the WMI/schtasks `start /b` rungs otherwise allocate a "
         "conhost window). Absent on a human-typed `kyt daemon run` → foreground console preserved")
        .hide(),
};

// Declared ahead of the entry because its address is a template argument of run_record below; the
// parameter has to be the same record type that is named there.
int cmd_daemon_run(const DaemonAction::Run& args);  // daemon/run.cpp
inline constexpr CommandDef kDaemonRunCommand{
    .name = "run",
    .about = "Run the per-machine daemon in the FOREGROUND — this process IS the daemon, blocking until signalled "
             "(the service unit's ExecStart, or manual debugging). Never detaches; for a background daemon use "
             "`start`",
    .args = kRunArgs,
    .run = run_record<DaemonAction::Run, &cmd_daemon_run>,
};

// ---- daemon/start.cpp
int run_daemon_start(const Invocation& in);  // daemon/start.cpp
// With no arguments there is nothing to turn into a record, so the function receives the
// Invocation itself.
inline constexpr CommandDef kDaemonStartCommand{
    .name = "start",
    .about = "Ensure the daemon is up in the background (idempotent, service-aware): a registered OS service is "
             "driven via its manager, else a detached daemon is spawned. Non-blocking",
    .run = run_daemon_start,
};

// ---- daemon/stop.cpp
constexpr ArgDef kStopArgs[] = {
    flag("force",
         "Stop even when the daemon hosts live sessions (which the stop kills). Without it, a daemon with live "
         "hosted sessions refuses and names them"),
};

// The force flag above reaches this handler through the Stop record, not as raw command-line text.
int cmd_daemon_stop(const DaemonAction::Stop& args);  // daemon/stop.cpp
inline constexpr CommandDef kDaemonStopCommand{
    .name = "stop",
    .about = "Stop the daemon (service-aware: a managed service is stopped via its manager so it does not "
             "auto-restart-fight; else a graceful IPC stop). Refuses with a warning if it hosts live sessions "
             "(they would be killed) — pass --force to stop anyway",
    .args = kStopArgs,
    .run = run_record<DaemonAction::Stop, &cmd_daemon_stop>,
};

// ---- daemon/status.cpp
inline constexpr CommandDef kDaemonStatusCommand{
    .name = "status",
    .about = "Node status: daemon state, member subnets, local endpoints (the bare `kyt daemon` view)",
    .run = run_daemon_status,
};

// ---- daemon/brain.cpp
constexpr ArgDef kBrainArgs[] = {
    opt("generation", "Broker-owned generation counter for this brain instance (KH-2.4)")
        .as(ValueKind::U64)
        .with_default("0"),
    opt("start_reason",
        "Why the broker spawned this brain: `cold` | `crash` | `update` (parsed leniently — an unknown value "
        "defaults to `cold`)")
        .with_default("cold"),
};

// Receives generation and start_reason already read from the matches and passes both on to
// run_brain_main. With a bare `brain` the defaults apply, so that call gets 0 and "cold".
int cmd_daemon_brain(const DaemonAction::Brain& args);  // daemon/brain.cpp
// Hidden but fully runnable, since the broker starts it through the ordinary command line. The
// defaults in kBrainArgs are part of that contract: removing one would break a broker that passes
// neither option.
inline constexpr CommandDef kDaemonBrainCommand{
    .name = "brain",
    .about = "Hidden (ADR-0018 D1): the brain child process. The broker (`daemon run`) spawns + supervises this; "
             "it connects to the broker over the local IPC, signals ready, and idles. Not for direct user "
             "invocation",
    .long_about = "Hidden (ADR-0018 D1): the brain child process. The broker (`daemon run`) spawns + supervises "
                  "this; it connects to the broker over the local IPC, signals ready, and idles. Not for direct "
                  "user invocation.\n\n"
                  "The broker stamps `--generation`/`--start-reason` at spawn (ADR-0018 V2 generation custody + "
                  "the Q4 update-vs-crash discriminator). Both are **defaulted** so an older broker spawning this "
                  "brain with the bare old argv still parses (generation 0 / `cold`) — the new-brain × old-broker "
                  "N-1 steady state (KH-2.3 handoff-argv-compat).",
    .args = kBrainArgs,
    .hidden = true,
    .run = run_record<DaemonAction::Brain, &cmd_daemon_brain>,
};

// The group.
inline constexpr const CommandDef* kDaemonCommands[] = {
    &kDaemonRunCommand, &kDaemonStartCommand, &kDaemonStopCommand, &kDaemonStatusCommand, &kDaemonBrainCommand,
};

// Uses the same run function as kDaemonStatusCommand, so `kyt daemon` and `kyt daemon status`
// cannot drift apart. SubMode::Optional is needed for the bare form to be accepted. inline makes
// this a single object with one address, however many source files include the header.
inline constexpr CommandDef kDaemonCommand{
    .name = "daemon",
    .about = "The per-machine daemon: run, stop, or read node status",
    .long_about = "The per-machine daemon: run, stop, or read node status.\n\n"
                  "Bare `kyt daemon` renders the node status view — daemon state, member subnets, local endpoints.",
    .subcommands = kDaemonCommands,
    .sub_mode = SubMode::Optional,
    .run = run_daemon_status,
};

}  // namespace kyt::cli
