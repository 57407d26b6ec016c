/*
 * Builds the compile-time description of the `kyt api` group. Each verb is a CommandDef that
 * points at an array of ArgDef, kApiCommands gathers the verbs by pointer, and kApiCommand hangs
 * that list under the group. The verb entries carry no run of their own: only the group does, and
 * it hands one ApiArgs record to dispatch_api_command. Two ways of proving a caller run through
 * the arrays: verbs for agent perches take the optional --token and --session-id pair, verbs for
 * shells take a link token. Everything is constexpr, so a name must be defined above the entry
 * that uses it.
 */
#pragma once
// The declarative entries of kyt api and its commands: arguments, help and the
// run of each, in tree order. Read only while compiling (command_tree.h);
// each command's reading of its record and its handler are in its
// own file in this folder.
#include "kyt-cli/command_def.h"
#include "kyt/command_table.h"

namespace kyt::cli {

// ---- api/api.cpp
constexpr ArgDef kTokenArg = opt("token", "Capability token proving association to the target perch");
// Copied into the argument arrays beside kTokenArg, so both proofs are spelled alike in each verb
// that takes them. Neither is marked as required, so a call that gives only one of them, or none,
// still parses. `seed` declares its own session_id instead, because there it is the value to be
// filed and must be given.
constexpr ArgDef kSessionIdArg = opt("session_id", "Session id proving association (matches the perch's info.json)");

// Shared by emit, drive-poll, tunnel and owner-shutdown, so a change of wording shows in all four.
// The link options of bind-shell and poll have texts of their own.
constexpr std::string_view kLinkHelp = "Shell link token (the per-link credential from launch)";
constexpr std::string_view kShellIdHelp = "The shell instance id (must match the link token's instance)";

// The words `state` takes for its first argument. The help of kState spells them out again as
// busy|idle, so a new state has to be added in both places.
constexpr std::string_view kStates[] = {"busy", "idle"};
constexpr std::string_view kGateActions[] = {"set", "clear"};
constexpr std::string_view kBoundaryModes[] = {"clear", "compact"};

// Options of the group, not of a verb, which is why they are typed before the verb. Both stay
// optional because the verbs differ in need: capability refuses to run without a manifest, while
// listen can find its adapter by other means. When listen gets both, --adapter decides the adapter
// name and --manifest still supplies the manifest. The order told in the help of `adapter` is the
// one chosen_adapter follows in listen.cpp, so the two must change together.
constexpr ArgDef kGroupArgs[] = {
    opt("adapter",
        "adapter_name — the calling harness adapter, given before the verb (`kyt api --adapter <name[:profile]> "
        "listen <id>`). **Optional**: an explicit `name[:profile]` override for adapter dev/iteration. Omitted, "
        "`listen` takes the adapter of the program kyt hosts for the endpoint, else resolves the owning "
        "adapter/profile at bind from the seed's parent pid (host_binaries → active-profile pointer → "
        "registered_at_ms), else the registered adapter a --manifest names"),
    opt("manifest",
        "Path to the adapter's runtime manifest (when the command needs it), given before the verb (`kyt api "
        "--manifest <path> listen <id>`)")
        .as(ValueKind::Path),
};

// The pid is the key under which listen later takes the seed back, so it is read as the same
// unsigned 32-bit number that listen uses for its anchor. Without either value there would be
// nothing to look up or nothing to bind, hence both are required.
constexpr ArgDef kSeedArgs[] = {
    opt("pid").as(ValueKind::U32).require(),
    opt("session_id").require(),
};

// A typed --parent-pid does more than replace the anchor: listen then skips the lookup of a hosted
// program and the second try under its own pid. With --parent-pid 4242 only a seed filed under
// 4242 will do, and otherwise the refusal names 4242. With --once the parent watchdog is not
// started, since the call ends by itself after one cycle.
constexpr ArgDef kListenArgs[] = {
    pos("id"),
    opt("parent_pid", "Override the parent-pid anchor (defaults to the self-discovered PPID)").as(ValueKind::U32),
    flag("once", "Drain backlog + one receive cycle, then exit (testability)"),
    opt("subnet",
        "Home subnet for a NEW endpoint (required on a multi-subnet node — home is assigned at creation, never "
        "guessed)"),
};

// Two session options live side by side here, so the one to be written is typed --set-session-id
// and leaves --session-id to the shared proof. with_long changes only what the user types: the
// record still knows the values as bind_session and endpoint_type. The default type is the same
// live_agent that listen puts into its own bind request.
constexpr ArgDef kBindArgs[] = {
    pos("id"),
    opt("bind_session", "The session id discovered post-spawn, written into the perch record")
        .with_long("set-session-id")
        .with_value_name("BIND_SESSION"),
    opt("subnet", "Home subnet for a NEW endpoint (see `listen`)"),
    opt("endpoint_type",
        "The endpoint type tag (info.json `state`). Defaults to `live_agent` (the agent host); a non-agent "
        "endpoint — e.g. a `gateway` — binds with its own open-type tag. A revive keeps the prior type unless "
        "this overrides it")
        .with_long("type")
        .with_default("live_agent"),
    kTokenArg,
    kSessionIdArg,
};

// There is no id argument because the token alone selects the instance, so it has to be required.
// It is typed --link like the token of the other shell verbs, although its record name is
// link_token.
constexpr ArgDef kBindShellArgs[] = {
    opt("link_token", "The link token the broker minted at launch").with_long("link").require(),
};

// Positional arguments are read in array order, so the state comes before the id, as in `kyt api
// state busy l1`. Swapping the two entries would break every hook that calls it.
constexpr ArgDef kStateArgs[] = {
    pos("state").with_values(kStates),
    pos("id"),
    flag("no_gate"),
    kTokenArg,
    kSessionIdArg,
};

constexpr ArgDef kEchoGateArgs[] = {
    pos("action").with_values(kGateActions),
    pos("id"),
    kTokenArg,
    kSessionIdArg,
};

// One verb serves two kinds of caller, so the link is optional here, unlike in the verbs meant for
// shells alone. A hook proves itself with --token or --session-id, a shell with --link.
constexpr ArgDef kPollArgs[] = {
    pos("id"),
    flag("include_deferred"),
    opt("link", "Shell link token (the relay command-receipt drain)"),
    kTokenArg,
    kSessionIdArg,
};

// Shared by psyche-download, worker-stop, worker-poll, presence, driven-by, history-log,
// digest-entry and shutdown. An argument added here appears in all of them, so a verb that needs
// something extra should get its own array.
constexpr ArgDef kIdAuthArgs[] = {
    pos("id"),
    kTokenArg,
    kSessionIdArg,
};

// The one positional names the parent, not the worker. The new id is the verb's output: for parent
// l1 it has a form such as l1-w3, and the caller must read it from standard output to address the
// worker later.
constexpr ArgDef kWorkerStartArgs[] = {
    pos("parent"),
    opt("agent_id", "Adapter's own agent id (correlation metadata only)"),
    opt("agent_type", "Adapter's own agent type (correlation metadata only)"),
    kTokenArg,
    kSessionIdArg,
};

// The call can carry two sessions with different roles. In `boundary clear l1 --session-id s1
// --to-session-id s2`, s1 proves the caller's tie to the perch and s2 is what the perch is rebound
// to. Only the second is required, as there is no rebind without a target.
constexpr ArgDef kBoundaryArgs[] = {
    pos("mode").with_values(kBoundaryModes),
    pos("id"),
    opt("to_session", "The new session id to rebind the perch to").with_long("to-session-id").require(),
    kTokenArg,
    kSessionIdArg,
};

constexpr ArgDef kSessionEndArgs[] = {
    pos("id"),
    flag("erase"),
    kTokenArg,
    kSessionIdArg,
};

// The id may be left out, in which case print_endpoint_info resolves the caller's own perch. No
// token or session proof is taken, as the verb only reads.
constexpr ArgDef kEndpointInfoArgs[] = {
    pos_opt("id", "The endpoint id to report on. Omit to self-resolve the caller's perch"),
};

// The link token is required because this verb takes neither of the perch proofs. Id and payload
// are told apart by position alone, so the id must stay first.
constexpr ArgDef kEmitArgs[] = {
    pos("id"),
    opt("type").require(),
    pos("payload", "The sensory payload (descriptive text / encoded blob reference)"),
    opt("link", kLinkHelp).require(),
};

constexpr ArgDef kDrivePollArgs[] = {
    pos("id", kShellIdHelp),
    opt("link", kLinkHelp).require(),
};

// The two directions are named only in the help, not in a value set as for `boundary`, so the code
// that reads the record has to deal with any other word.
constexpr ArgDef kApiTunnelArgs[] = {
    pos("id", kShellIdHelp),
    pos("direction", "`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)"),
    opt("link", kLinkHelp).require(),
};

// No endpoint id and no proof are taken: the session only keys which hints were already shown. It
// is required because without a key the once-per-session rule could not hold.
constexpr ArgDef kHintArgs[] = {
    opt("session", "The harness session id keying the once-per-session seen-set").require(),
};

constexpr ArgDef kOwnerShutdownArgs[] = {
    pos("id", kShellIdHelp),
    opt("link", kLinkHelp).require(),
};

// Designated initializers must follow the order in which CommandDef declares its members, here and
// in every entry below. The short text is repeated as the first line of the long one, so edit
// both.
constexpr CommandDef kSeed{
    .name = "seed",
    .about = "Harness-hosted startup: record an ephemeral seed keyed by parent pid",
    .long_about =
        "Harness-hosted startup: record an ephemeral seed keyed by parent pid.\n\n"
        "Files session --session-id under process --pid in the daemon, for the `kyt api listen` that process "
        "starts next (listen takes it back by its parent's pid). In a shell: `kyt api seed --pid $$ --session-id "
        "my-session-1`, then `kyt api --adapter <name> listen <ID>`. Prints SEEDED:<pid>.",
    .args = kSeedArgs,
};

// The long help quotes the status words that cmd_api_listen prints, such as BOUND, READY and
// ADAPTER_UNRESOLVED, and its order of finding seed and adapter. A change in listen.cpp has to be
// carried over here.
constexpr CommandDef kListen{
    .name = "listen",
    .about = "Consume a seed and hold the perch + relay loop (blocks)",
    .long_about =
        "Consume a seed and hold the perch + relay loop (blocks).\n\n"
        "Binds a harness session to endpoint <ID>, prints BOUND:<ID> and READY:<ID> on standard error, then "
        "prints every message for <ID> on standard output, oldest first, until the process it follows ends.\n\n"
        "Inside a program that kyt hosts for <ID> (`kyt endpoint run`), nothing comes first: kyt knows the "
        "endpoint, its adapter and its session.\n\n"
        "Anywhere else (a harness you start in your own terminal), two things come first:\n"
        "1. The seed: the process that starts `listen` (its parent, or the process --parent-pid names) files its "
        "session with `kyt api seed --pid <that pid> --session-id <session>`; in a shell, `$$` is that pid. "
        "Without it listen refuses with NO_SEED:<pid>. Each listen takes its seed: seed again before the next.\n"
        "2. The adapter, named BEFORE the verb (options of `kyt api`): `kyt api --adapter <name[:profile]> listen "
        "<ID>`, or `kyt api --manifest <path> listen <ID>`. Without them listen looks for the registered adapter "
        "whose program is the parent process and refuses with ADAPTER_UNRESOLVED when none is.\n\n"
        "Example, in your own terminal:\n"
        "    kyt api seed --pid $$ --session-id my-session-1\n"
        "    kyt api --adapter listener listen l1",
    .args = kListenArgs,
};

constexpr CommandDef kBind{
    .name = "bind",
    .about = "Post-spawn bind of a session to its perch",
    .long_about =
        "Post-spawn bind of a session to its perch.\n\n"
        "Binds the session named by --set-session-id (else --session-id, else $ULK_SESSION_ID) to endpoint <ID> "
        "and prints BOUND:<ID> token=<token> on standard error; needs no seed. Inside a program that kyt hosts "
        "for <ID> (`kyt endpoint run`), the session and the adapter are the ones kyt made it with. The adapter "
        "is named BEFORE the verb: `kyt api --adapter <name[:profile]> bind <ID>`.",
    .args = kBindArgs,
};

constexpr CommandDef kBindShell{
    .name = "bind-shell",
    .about = "Shell-binary bind: the type=Shell flavor of `bind`. Resolves the instance **by link token alone** "
             "(the spawn template carries only `{link_token}` — \"owner from the link\") and flips it online. The "
             "credential IS the auth: no token, no bind",
    .args = kBindShellArgs,
};

constexpr CommandDef kState{
    .name = "state",
    .about = "Set activity state busy|idle (also arms the echo-gate sentinel)",
    .args = kStateArgs,
};

constexpr CommandDef kEchoGate{
    .name = "echo-gate",
    .about = "Manage the echo-gate sentinel directly",
    .args = kEchoGateArgs,
};

constexpr CommandDef kPoll{
    .name = "poll",
    .about = "Drain delivered messages (hook channel). With `--link` this is the shell-flavored relay drain: the "
             "link token is the auth, and the drained rows are the shell's MAC-stamped command/text/file frames",
    .args = kPollArgs,
};

constexpr CommandDef kPsycheDownload{
    .name = "psyche-download",
    .about = "Emit the agent's resume context (durable role/live/project tiers + any not-yet-synthesized "
             "commune/signoff drop as pending slices) to stdout, for the harness adapter's SessionStart hook to "
             "inject as additional context",
    .args = kIdAuthArgs,
};

constexpr CommandDef kWorkerStart{
    .name = "worker-start",
    .about = "Create a nested worker perch under a parent. The worker id is minted by kyt-core (`{parent}-w{N}`) "
             "and echoed as the bare id on stdout — the caller does NOT pass one. `--agent-id`/`--agent-type` are "
             "optional correlation metadata, never the perch identity",
    .args = kWorkerStartArgs,
};

constexpr CommandDef kWorkerStop{
    .name = "worker-stop",
    .about = "Tear down a worker perch",
    .args = kIdAuthArgs,
};

constexpr CommandDef kWorkerPoll{
    .name = "worker-poll",
    .about = "Drain a worker perch's messages",
    .args = kIdAuthArgs,
};

constexpr CommandDef kBoundary{
    .name = "boundary",
    .about = "Rebind the perch to a new session_id, preserving identity (a context clear/compact boundary)",
    .args = kBoundaryArgs,
};

constexpr CommandDef kSessionEnd{
    .name = "session-end",
    .about = "Soft teardown (spool/history preserved); `--erase` hard-wipes",
    .args = kSessionEndArgs,
};

constexpr CommandDef kPresence{
    .name = "presence",
    .about = "Report user/agent presence at this endpoint",
    .args = kIdAuthArgs,
};

constexpr CommandDef kDrivenBy{
    .name = "driven-by",
    .about = "Report which node (if any) is remote-driving this endpoint",
    .args = kIdAuthArgs,
};

constexpr CommandDef kEndpointInfo{
    .name = "endpoint-info",
    .about = "Emit an endpoint's identity, where it runs, and which node (if any) is driving it, as JSON. With no "
             "id, reports the caller's own endpoint (like whoami); an explicit id reports that endpoint. Read-only",
    .args = kEndpointInfoArgs,
};

constexpr CommandDef kHistoryLog{
    .name = "history-log",
    .about = "Append normalized history (body on stdin) to the native history store",
    .args = kIdAuthArgs,
};

constexpr CommandDef kDigestEntry{
    .name = "digest-entry",
    .about = "Push one digest-record (the published contract JSON line, on stdin) for a log-less adapter — appended "
             "to the perch's digest store, tailed by the session-digest projection",
    .args = kIdAuthArgs,
};

constexpr CommandDef kEmit{
    .name = "emit",
    .about = "Emit a Shell sensory payload to the owner's **live** session. REST-only by definition: never spooled, "
             "dropped with a diagnostic when the owner isn't live. The link token is the auth",
    .args = kEmitArgs,
};

constexpr CommandDef kDrivePoll{
    .name = "drive-poll",
    .about = "Take-and-clear a Shell's pending drive frame: the shell-side drain of the owner→shell ephemeral "
             "control channel. REST-only, exactly-once — the daemon serves the single latest frame and ONLY when "
             "the link matches the slot's write-time stamp (no stale-control replay on relink). The link token is "
             "the auth (mirrors `emit`). The frame, if any, prints to stdout",
    .args = kDrivePollArgs,
};

constexpr CommandDef kApiTunnel{
    .name = "tunnel",
    .about = "Use the shell end of the opaque byte TUNNEL: a held, reliable-ordered QUIC stream the channel "
             "taxonomy never reinterprets (first consumer: USB/IP URB traffic). `send` pipes raw stdin into the "
             "tunnel; `recv` drains buffered bytes to raw stdout. The link token is the auth (mirrors "
             "`drive-poll`); the stream resolves only under the live link generation. Poll-drained at the surface",
    .args = kApiTunnelArgs,
};

// Takes no arguments of its own: the manifest comes from the group option, as in `kyt api
// --manifest <path> capability`.
constexpr CommandDef kCapability{
    .name = "capability",
    .about = "Print the adapter's declared capability (`hostable_types`)",
};

// The manifest is a group option and goes before the verb, while the session goes after it: `kyt
// api --manifest <path> hint --session s1`.
constexpr CommandDef kHint{
    .name = "hint",
    .about = "Keyword hints: the full user message arrives on **stdin**; emit at most one matched hint line "
             "(declaration order, first unseen wins) for the adapter's context channel. The per-session seen-set "
             "fires each hint once per `--session` (a `/clear` = a new session = re-armed). Needs `--manifest`",
    .args = kHintArgs,
};

constexpr CommandDef kShutdown{
    .name = "shutdown",
    .about = "Graceful live-agent signoff: run the final context save BEFORE teardown, then soft-stop. The `kyt "
             "shutdown` lifecycle path",
    .args = kIdAuthArgs,
};

constexpr CommandDef kOwnerShutdown{
    .name = "owner-shutdown",
    .about = "A shell suspends its linked owner directly, bypassing agent comms — gated by the manifest "
             "`can_shutdown` pre-consent grant, fail-closed. The firing shell cascades offline with its siblings, "
             "by design",
    .args = kOwnerShutdownArgs,
};

// A verb can be reached only if its entry is listed here; defining the CommandDef above is not
// enough. The list holds pointers, so the entries need static storage, which namespace scope gives
// them.
constexpr const CommandDef* kApiCommands[] = {
    &kSeed,       &kListen,     &kBind,       &kBindShell,    &kState,      &kEchoGate,    &kPoll,
    &kPsycheDownload, &kWorkerStart, &kWorkerStop, &kWorkerPoll, &kBoundary, &kSessionEnd, &kPresence,
    &kDrivenBy,   &kEndpointInfo, &kHistoryLog, &kDigestEntry, &kEmit,      &kDrivePoll,   &kApiTunnel,
    &kCapability, &kHint,       &kShutdown,   &kOwnerShutdown,
};

// Declared ahead of its definition because its address is a template argument of run_record below.
int dispatch_api_command(const ApiArgs& args);  // api/dispatch.cpp
// The single entry with a run. Whatever verb was typed, its record arrives in one ApiArgs, and the
// dispatcher picks the handler. SubMode::Required means a bare `kyt api` is not a command to run.
inline constexpr CommandDef kApiCommand{
    .name = "api",
    .about = "Harness-contract inbound surface (hook entry points)",
    .long_about = "Harness-contract inbound surface (hook entry points).\n\n"
                  "The entry points a harness's hooks fire to keep kyt-core's on-disk state in sync.",
    .args = kGroupArgs,
    .subcommands = kApiCommands,
    .sub_mode = SubMode::Required,
    .run = run_record<ApiArgs, &dispatch_api_command>,
};

}  // namespace kyt::cli
