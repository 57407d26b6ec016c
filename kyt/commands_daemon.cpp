// The `daemon` command: the per-machine daemon, with the hidden entry of its
// brain child.
#include "kyt/command_tree.h"

namespace kyt::cli {

namespace {

constexpr ArgDef kRunArgs[] = {
    flag("detached",
         "Hidden (REQ-HAZARD-WMI-DAEMON-WINDOW): set by the auto-start LADDER on every rung so the broker "
         "FreeConsole()s its own console at startup (the WMI/schtasks `start /b` rungs otherwise allocate a "
         "conhost window). Absent on a human-typed `kyt daemon run` → foreground console preserved")
        .hide(),
};

// Only declares the switch; the session check and the refusal belong to the code that performs the
// stop.
constexpr ArgDef kStopArgs[] = {
    flag("force",
         "Stop even when the daemon hosts live sessions (which the stop kills). Without it, a daemon with live "
         "hosted sessions refuses and names them"),
};

// Both options have defaults, so a bare `brain` yields generation 0 and reason `cold`. Defaults
// are written as text, so the one for generation must itself read as an unsigned 64-bit number.
// start_reason is left as plain text here, with no list of accepted values, which lets an unknown
// reason get past the table.
constexpr ArgDef kBrainArgs[] = {
    opt("generation", "Broker-owned generation counter for this brain instance (KH-2.4)")
        .as(ValueKind::U64)
        .with_default("0"),
    opt("start_reason",
        "Why the broker spawned this brain: `cold` | `crash` | `update` (parsed leniently — an unknown value "
        "defaults to `cold`)")
        .with_default("cold"),
};

// Designated initializers must follow the field order of CommandDef, and fields left out keep
// their defaults. Here that means no long_about, so the long help test passes over this command.
constexpr CommandDef kRun{
    .name = "run",
    .about = "Run the per-machine daemon in the FOREGROUND — this process IS the daemon, blocking until signalled "
             "(the service unit's ExecStart, or manual debugging). Never detaches; for a background daemon use "
             "`start`",
    .args = kRunArgs,
};

constexpr CommandDef kStart{
    .name = "start",
    .about = "Ensure the daemon is up in the background (idempotent, service-aware): a registered OS service is "
             "driven via its manager, else a detached daemon is spawned. Non-blocking",
};

constexpr CommandDef kStop{
    .name = "stop",
    .about = "Stop the daemon (service-aware: a managed service is stopped via its manager so it does not "
             "auto-restart-fight; else a graceful IPC stop). Refuses with a warning if it hosts live sessions "
             "(they would be killed) — pass --force to stop anyway",
    .args = kStopArgs,
};

// Takes no arguments of its own and names the same view that a bare `kyt daemon` gives.
constexpr CommandDef kStatus{
    .name = "status",
    .about = "Node status: daemon state, member subnets, local endpoints (the bare `kyt daemon` view)",
};

// The long text must open with the about text word for word, then a period and a blank line. A
// change to one has to be made in the other, or LongHelpRepeatsTheOneLineHelp fails.
constexpr CommandDef kBrain{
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
};

// Array order is the order in which a walk of the tree meets the actions. brain is hidden but
// still needs its entry, since a command is part of the tree only through such an array.
constexpr const CommandDef* kActions[] = {&kRun, &kStart, &kStop, &kStatus, &kBrain};

}  // namespace

// A constexpr variable at namespace scope has internal linkage by default; extern makes it visible
// to commands_root.cpp, which takes its address. SubMode::Optional is what allows `kyt daemon`
// with no action after it.
extern constexpr CommandDef kDaemonCommand{
    .name = "daemon",
    .about = "The per-machine daemon: run, stop, or read node status",
    .long_about = "The per-machine daemon: run, stop, or read node status.\n\n"
                  "Bare `kyt daemon` renders the node status view — daemon state, member subnets, local endpoints "
                  "(M8 decision 25).",
    .subcommands = kActions,
    .sub_mode = SubMode::Optional,
};

}  // namespace kyt::cli
