/*
 * Describes the endpoint verbs as compile-time tables: what each accepts, the help it prints and
 * the function it runs. For a verb, the argument array and the handler's declaration come before
 * the CommandDef that uses both, since an initializer can name only what is already declared. Most
 * verbs go through run_record, which is given the record type and the handler as template
 * arguments; description and the bare group name their function directly. The argument names are
 * strings shared with the from_arg_matches readers, so "delete_source" has to be spelled alike in
 * both. The group's array at the end makes a command reachable under `kyt endpoint`.
 */
#pragma once
// The declarative entries of the endpoint commands: arguments, help and the
// run of each, in tree order. Read only while compiling (command_tree.h);
// each command's reading of its record and its handler are in its
// own file in this folder.
#include "kyt-cli/command_def.h"
#include "kyt/command_table.h"

namespace kyt::cli {

// ---- endpoint/list.cpp
constexpr ArgDef kListArgs[] = {
    opt("subnet", "Limit the subnet view to one subnet"),
    flag("detail", "Add each endpoint's description blurb to the rows"),
    flag("show_all", "Also show suspended (resting) endpoints, which are hidden by default"),
    flag("workers",
         "Also show worker perches, which are hidden by default (they are process-local machinery under a parent "
         "agent, not standalone endpoints)"),
};

// The json choice comes beside the record rather than inside it, as it also does for digest,
// access and role. The other handlers run through run_record take their record alone, so giving
// one of them JSON output starts with a change to its signature.
int cmd_endpoint_list(const EndpointAction::List& options, bool json);  // endpoint/list.cpp
// Designated initializers must follow the order in which CommandDef declares its fields, for
// example .args before .run; a field added out of order does not compile. Bare `kyt endpoint` has
// its own run function in kEndpointCommand and does not pass through this entry.
inline constexpr CommandDef kEndpointListCommand{
    .name = "list",
    .about = "Merged endpoint listing (the bare `kyt endpoint` view)",
    .long_about = "Merged endpoint listing (the bare `kyt endpoint` view).\n\n"
                  "Every member subnet's endpoints grouped by subnet, this session's own endpoint pinned at the "
                  "top, with this node's local perches merged in — so an endpoint that has just come online and is "
                  "not yet advertised still shows (`kyt whoami` is a thin alias and must see its own perch). "
                  "`--subnet` filters the subnet view to one subnet; `--detail` adds each endpoint's description "
                  "blurb (the resource-registry yellow-pages projection).\n\n"
                  "UNBOUND in the status column: the daemon runs the endpoint's program, but no session of it has "
                  "bound to the endpoint yet (a harness binds with `kyt api listen` or `kyt api bind` when it "
                  "starts; a program that never does stays UNBOUND until it ends). Messages sent to it are queued "
                  "until a session of it listens.",
    .args = kListArgs,
    .run = run_record<EndpointAction::List, &cmd_endpoint_list>,
};

// ---- endpoint/run.cpp
constexpr std::string_view kCreateConflicts[] = {"resume"};
// The other half of kCreateConflicts: the pair is declared from both sides. The strings are
// argument names without dashes and must match those in kEndpointRunArgs. Neither list names a
// terminal action, so `--resume <session> --view` is not a conflict.
constexpr std::string_view kResumeConflicts[] = {"create"};
// Start, attach and view exclude one another, and these three lists hold each pair twice. `--start
// --view`, for example, is found here under start and again in kRunViewConflicts under view. A
// fourth terminal action needs a list of its own and its name added to all three.
constexpr std::string_view kStartConflicts[] = {"attach", "view"};
// Attach is the default, but the conflict concerns the flag when it is written out: `--start`
// alone is fine, `--start --attach` is not.
constexpr std::string_view kAttachConflicts[] = {"start", "view"};
// View excludes attach although both open a terminal on the endpoint, because they disagree on
// whether input is forwarded.
constexpr std::string_view kRunViewConflicts[] = {"start", "attach"};

// Nothing here is marked with require(). Leaving out --adapter or --id is a valid call that leads
// to the picker, and whether --subnet is needed depends on how many subnets the node holds, which
// a constant table cannot know.
constexpr ArgDef kEndpointRunArgs[] = {
    opt("adapter",
        "The harness adapter to host: `<adapter>[:profile]` (must be a registered `kind=\"harness\"` adapter on "
        "this node). Omit (with --id) to launch the interactive picker"),
    opt("id",
        "The endpoint id to bring up (charset: alphanumeric, `-`, `_`). Omit (with --adapter) to launch the "
        "interactive picker"),
    flag("create",
         "Mint a fresh session (the default; explicit so a non-interactive shortcut can bake create-vs-resume). "
         "Conflicts with --resume")
        .with_conflicts(kCreateConflicts),
    opt("resume", "Resume a prior session id instead of minting a fresh one").with_conflicts(kResumeConflicts),
    flag("start", "Start the endpoint and return immediately (no attach)").with_conflicts(kStartConflicts),
    flag("attach", "Attach a local terminal after bringup (the default action)").with_conflicts(kAttachConflicts),
    flag("view", "Attach read-only after bringup (watch; forward no input)").with_conflicts(kRunViewConflicts),
    opt("subnet",
        "Home this endpoint to a named subnet. Required on a node that holds more than one subnet (the home is "
        "assigned at creation and is permanent); the sole subnet is used automatically when there is one"),
};

int cmd_endpoint_run_action(const EndpointAction::Run& a);  // endpoint/run.cpp
// A script should pass both --adapter and --id. With --id alone the outcome depends on stored
// state: it runs directly if that perch names its adapter, and otherwise opens the picker.
inline constexpr CommandDef kEndpointRunCommand{
    .name = "run",
    .about = "Bring up a kyt-hosted harness endpoint into a broker-held PTY",
    .long_about = "Bring up a kyt-hosted harness endpoint into a broker-held PTY.\n\n"
                  "Spawns the adapter's `[session.self]` command into a broker-owned PTY (the harness registers its "
                  "own perch when it binds), then starts, attaches or views per the terminal-action flag. The "
                  "endpoint id rides the harness's command line, so the harness binds exactly that id. With both "
                  "--adapter and --id it runs without asking; the flags cover every terminal action so a "
                  "`kyt-<id>` shortcut can bake a fully non-interactive launch.\n\n"
                  "On a terminal, `kyt endpoint run` without --adapter and --id (or `kyt` alone) opens the "
                  "interactive endpoint picker; either option alone opens it with that choice filled in (an --id "
                  "whose perch names its adapter runs directly).",
    .args = kEndpointRunArgs,
    .run = run_record<EndpointAction::Run, &cmd_endpoint_run_action>,
};

// ---- endpoint/fork.cpp
constexpr ArgDef kForkArgs[] = {
    pos("src", "The source endpoint (must exist on this node; or id@node naming this node)").names_endpoint(),
    pos("new_id", "The fork's id (must differ from the source on the same node)"),
    opt("subnet", "The fork's home subnet — the target (must be a member)").require(),
    flag("delete_source", "Delete the source endpoint (perch + tracked mind) after the copy"),
};

// Resolves the source to an id of this machine, then passes a copy of the record holding that id
// to fork_here(). Refusals come before the first write, in this order: malformed new id, new id
// equal to the source, subnet not held, no source perch, source moved to another machine, new id
// taken on this node, new id registered in the subnet. Then follow the context copy, the perch
// directory, the info record, the sync-subnet seed and the optional deletion. A malformed new id
// exits with kInvalidIdExit, the other refusals with 1.
int cmd_endpoint_fork(const EndpointAction::Fork& a);  // endpoint/fork.cpp
// The source is resolved before the ids are compared, so an address of this machine's `a` forked
// to `a` ends in SAME_ID. The new perch takes its adapter and resources from the source but its
// home from --subnet. Deletion must stay last, because purging the source's context earlier would
// leave nothing to copy. If deletion fails, the command returns 1 without printing FORKED,
// although the new endpoint is already in place.
inline constexpr CommandDef kEndpointForkCommand{
    .name = "fork",
    .about = "Fork an endpoint into another subnet as a NEW identity",
    .long_about = "Fork an endpoint into another subnet as a NEW identity.\n\n"
                  "Home subnets are immutable — a fork is the cross-subnet move, never a re-home. The fork is seeded "
                  "with a one-time copy of the source's mind (live + project tiers) and the two diverge at once: no "
                  "ongoing sync. The source is untouched unless --delete-source. Same-node only for now: one node "
                  "holds one perch per name, so a local fork needs a new id.",
    .args = kForkArgs,
    .run = run_record<EndpointAction::Fork, &cmd_endpoint_fork>,
};

// ---- endpoint/suspend.cpp
constexpr ArgDef kPeerIdArgs[] = {
    pos("id", "The endpoint id (qualified `id@node` reaches a paired peer)").names_endpoint(),
};

// By the argument help, suspend and wake accept the `id@node` of a paired peer, while stop,
// rename, purge, digest and fork take that form only when it names this node.
int cmd_endpoint_suspend(const EndpointAction::Suspend& args);  // endpoint/suspend.cpp
inline constexpr CommandDef kEndpointSuspendCommand{
    .name = "suspend",
    .about = "Rest an endpoint cold (the suspend edge)",
    .long_about = "Rest an endpoint cold (the suspend edge).\n\n"
                  "The resting state machine's suspend edge. From dormant — or straight from active, in which case "
                  "the final context save still fires first. Accepts a qualified `id@node` to suspend an instance "
                  "on a paired peer.",
    .args = kPeerIdArgs,
    .run = run_record<EndpointAction::Suspend, &cmd_endpoint_suspend>,
};

// ---- endpoint/wake.cpp
constexpr ArgDef kWakePeerIdArgs[] = {
    pos("id", "The endpoint id (qualified `id@node` reaches a paired peer)").names_endpoint(),
};

// Wake has its own argument array, equal in content to suspend's, so the help of one can change
// without altering the other.
int cmd_endpoint_wake(const EndpointAction::Wake& args);  // endpoint/wake.cpp
inline constexpr CommandDef kEndpointWakeCommand{
    .name = "wake",
    .about = "Wake a resting endpoint in place",
    .long_about = "Wake a resting endpoint in place.\n\n"
                  "Re-activates the existing seat (state's already there — no fresh spawn), resurfaces undismissed "
                  "notifications, and requests an immediate context freshness pull from trusted peers. Accepts a "
                  "qualified `id@node` for an instance on a paired peer.",
    .args = kWakePeerIdArgs,
    .run = run_record<EndpointAction::Wake, &cmd_endpoint_wake>,
};

// ---- endpoint/shutdown.cpp
constexpr ArgDef kShutdownArgs[] = {
    pos_opt("id", "The endpoint id (defaults to the session's own perch)").names_endpoint(),
};

// The id is optional here, declared with pos_opt, because an agent can shut down its own perch
// without naming it. Stop and purge declare theirs with pos.
int cmd_endpoint_shutdown(const EndpointAction::Shutdown& args);  // endpoint/shutdown.cpp
inline constexpr CommandDef kEndpointShutdownCommand{
    .name = "shutdown",
    .about = "Gracefully shut down an agent's own endpoint",
    .long_about = "Gracefully shut down an agent's own endpoint.\n\n"
                  "Soft-stops the listener, then the suspend edge — the final context save fires and persistent "
                  "shells cascade offline with it — and then ends the program this node hosts for the endpoint, "
                  "with everything it started (its `kyt ready` too).",
    .args = kShutdownArgs,
    .run = run_record<EndpointAction::Shutdown, &cmd_endpoint_shutdown>,
};

// ---- endpoint/stop.cpp
constexpr ArgDef kEndpointStopArgs[] = {
    pos("id", "Perch id to stop (or id@node naming this node)").names_endpoint(),
};

int cmd_endpoint_stop(const EndpointAction::Stop& args);  // endpoint/stop.cpp
// Rename asks for this step first when the perch is live, and purge does the same unless --force
// has it stop the endpoint itself.
inline constexpr CommandDef kEndpointStopCommand{
    .name = "stop",
    .about = "Soft-stop a perch (spool preserved)",
    .long_about = "Soft-stop a perch (spool preserved).\n\n"
                  "Removes the ready marker and unregisters the perch; the spool is preserved. The endpoint's "
                  "program, when one runs, is left running: stop only takes the perch offline for messages. "
                  "`kyt rc <id>` still reaches a hosted program, `kyt endpoint run` ends it and starts the "
                  "endpoint again, and `kyt endpoint shutdown <id>` ends it.",
    .args = kEndpointStopArgs,
    .run = run_record<EndpointAction::Stop, &cmd_endpoint_stop>,
};

// ---- endpoint/rename.cpp
constexpr ArgDef kRenameArgs[] = {
    pos("old_id", "The endpoint's current id (or id@node naming this node)").names_endpoint(),
    pos("new_id", "The new (bare) id — charset-validated; `:`/`@` are reserved"),
};

// Only old_id is marked with names_endpoint(), since new_id is a name that does not exist yet;
// fork treats its new_id the same way. The new id must be bare: `b@node` does not fit, because `@`
// is reserved.
int cmd_endpoint_rename(const EndpointAction::Rename& args);  // endpoint/rename.cpp
inline constexpr CommandDef kEndpointRenameCommand{
    .name = "rename",
    .about = "Rename an endpoint's logical id across its on-disk state",
    .long_about = "Rename an endpoint's logical id across its on-disk state.\n\n"
                  "Rippled everywhere the id appears: the endpoint's perch dir, its nested companion/worker perches, "
                  "and every record naming it. Refuses while the perch is live (stop it first).",
    .args = kRenameArgs,
    .run = run_record<EndpointAction::Rename, &cmd_endpoint_rename>,
};

// ---- endpoint/purge.cpp
constexpr ArgDef kPurgeArgs[] = {
    pos("id", "The endpoint id to remove (or id@node naming this node)").names_endpoint(),
    flag("yes", "Skip the interactive confirmation (for scripts / CI)"),
    flag("force", "Stop the endpoint first if it is online, then purge"),
};

// The two flags answer different obstacles: --yes skips the question, --force deals with an
// endpoint that is online. A script purging an endpoint that may be online needs both, as neither
// implies the other.
int cmd_endpoint_purge(const EndpointAction::Purge& args);  // endpoint/purge.cpp
inline constexpr CommandDef kEndpointPurgeCommand{
    .name = "purge",
    .about = "Permanently remove an endpoint and every record keyed on it",
    .long_about = "Permanently remove an endpoint and every record keyed on it.\n\n"
                  "Deletes the perch tree (including its nested companion/worker perches and its shells), the "
                  "registry address, the endpoint's context branches and its node-local trust rows. Local only. "
                  "Offline-only: refuses while the endpoint is online — stop it first, or pass `--force` to "
                  "stop-then-purge. A program this node hosts for the endpoint, and each of its shells' programs "
                  "and wakers, ends before its records go; one that does not end keeps the purge from going on. "
                  "Irreversible: confirms interactively unless `--yes`.",
    .args = kPurgeArgs,
    .run = run_record<EndpointAction::Purge, &cmd_endpoint_purge>,
};

// ---- endpoint/digest.cpp
constexpr ArgDef kDigestArgs[] = {
    pos("id", "The endpoint id to read (or id@node naming this node)").names_endpoint(),
    flag("follow", "Stream live changes instead of a one-shot snapshot (Ctrl-C to stop)"),
    opt("last",
        "Show the last N turns instead of the default window (`--last 1` is the latest turn — the turn-end "
        "output)")
        .as(ValueKind::Usize),
    opt("after",
        "Cursor: show only entries newer than this seq (the authoritative dedup key from a prior pull). If the seq "
        "predates the window, the full window is returned with a predates signal")
        .as(ValueKind::U64),
};

// If the resolved id differs from the given one, the handler calls itself with the resolved id,
// and goes on once the two are equal. It then checks that the id can serve as a path, refuses an
// endpoint that is not here, and looks up the digest socket. With --follow it passes on only the
// socket, id and json choice, so --last and --after shape the snapshot alone. A snapshot without a
// digest prints NO_DIGEST and returns 1.
int cmd_endpoint_digest(const EndpointAction::Digest& args, bool json);  // endpoint/digest.cpp
// The value kinds of --last and --after pair with opt_usize and opt_u64 in
// Digest::from_arg_matches, so change them together. With `--after 120` the snapshot keeps entries
// above 120. If the cursor predates the window, JSON output gains "after_predates_window": true,
// while text output leaves the digest as it is and reports the fact on standard error. The closing
// DIGEST line with the version also goes there, which keeps standard output parseable.
inline constexpr CommandDef kEndpointDigestCommand{
    .name = "digest",
    .about = "Show a session's live activity buffer (session digest)",
    .long_about = "Show a session's live activity buffer (session digest).\n\n"
                  "The at-a-glance \"what is this agent doing now\" view — a projection of the endpoint's normalized "
                  "session logs. Pulls a snapshot, or `--follow`s the delta-stream. Local endpoints only.",
    .args = kDigestArgs,
    .run = run_record<EndpointAction::Digest, &cmd_endpoint_digest>,
};

// ---- endpoint/access.cpp
constexpr ArgDef kAccessAllowArgs[] = {
    pos("endpoint", "The endpoint to restrict (or id@node naming this node)").names_endpoint(),
    pos("node", "The origin node's pubkey hex (as shown by `kyt endpoint list` / pairing)"),
};

// Takes endpoint, then node, in the same order as allow, so swapping the verb turns one command
// into its counterpart.
constexpr ArgDef kAccessRevokeArgs[] = {
    pos("endpoint").names_endpoint(),
    pos("node"),
};

// There is no node argument, because open drops the endpoint's whole entry rather than one node
// from it.
constexpr ArgDef kAccessOpenArgs[] = {
    pos("endpoint").names_endpoint(),
};

// Optional because leaving the endpoint out has a meaning of its own: list the restrictions of all
// endpoints.
constexpr ArgDef kAccessListArgs[] = {
    pos_opt("endpoint"),
};

// The four access leaves set no .run. They supply names, help and arguments, and the run of
// kEndpointAccessCommand handles whichever was chosen, as an AccessAction.
constexpr CommandDef kAccessAllow{
    .name = "allow",
    .about = "Whitelist a node for an endpoint (creates the restriction if absent)",
    .args = kAccessAllowArgs,
};

// An empty whitelist and an absent one are opposites. After `allow e A`, only A may send
// unsolicited; after `revoke e A`, the list is empty but still in force, so nobody may.
constexpr CommandDef kAccessRevoke{
    .name = "revoke",
    .about = "Remove a node from an endpoint's whitelist. Never widens: revoking the last node leaves the endpoint "
             "locked down (all unsolicited refused)",
    .args = kAccessRevokeArgs,
};

// This is the way back to unrestricted; revoking nodes one by one ends in a locked endpoint
// instead.
constexpr CommandDef kAccessOpen{
    .name = "open",
    .about = "Delete an endpoint's restriction entirely — back to default-open",
    .args = kAccessOpenArgs,
};

constexpr CommandDef kAccessList{
    .name = "list",
    .about = "List restrictions (all endpoints, or one)",
    .args = kAccessListArgs,
};

// A new action must be defined above this array and listed in it to be offered under `access`.
constexpr const CommandDef* kAccessActions[] = {&kAccessAllow, &kAccessRevoke, &kAccessOpen, &kAccessList};

int cmd_endpoint_access(const AccessAction& action, bool json);  // endpoint/access.cpp
// SubMode::Required means that bare `access` is not a complete command, unlike `description` and
// `endpoint`, which are Optional and have a view of their own.
inline constexpr CommandDef kEndpointAccessCommand{
    .name = "access",
    .about = "Endpoint access whitelist for unsolicited off-node inbound",
    .long_about = "Endpoint access whitelist for unsolicited off-node inbound.\n\n"
                  "Controls which origin nodes may send an endpoint unsolicited off-node inbound. Absent entry = "
                  "open; `allow` flips the endpoint to restricted; revoking the last node leaves it locked down; "
                  "`open` deletes the restriction.",
    .subcommands = kAccessActions,
    .sub_mode = SubMode::Required,
    .run = run_record<AccessAction, &cmd_endpoint_access>,
};

// ---- endpoint/description.cpp
constexpr ArgDef kDescriptionSetArgs[] = {
    pos("text", "The blurb text (\"\" clears)"),
    opt("id", "Which local endpoint (auto-detected from the session if omitted)").names_endpoint(),
};

// The id is positional here but an option in set, where the positional place belongs to the text:
// `description show a` against `description set "hello" --id a`.
constexpr ArgDef kDescriptionShowArgs[] = {
    pos_opt("id", "The local endpoint id (auto-detected if omitted)").names_endpoint(),
};

// An empty text is a real value, not a missing one: `set ""` clears the authored blurb and brings
// back the node-config seed.
constexpr CommandDef kDescriptionSet{
    .name = "set",
    .about = "Author this endpoint's blurb (the agent refines its own at runtime; an empty string clears it back "
             "to the node-config seed)",
    .args = kDescriptionSetArgs,
};

constexpr CommandDef kDescriptionShow{
    .name = "show",
    .about = "Show a local endpoint's authored blurb (the bare `description` view)",
    .args = kDescriptionShowArgs,
};

constexpr const CommandDef* kDescriptionActions[] = {&kDescriptionSet, &kDescriptionShow};

// Takes the raw Invocation instead of a record, so it goes into .run without run_record. It serves
// the bare form as well as set and show, and has to tell them apart itself.
int run_endpoint_description(const Invocation& in);  // endpoint/description.cpp
inline constexpr CommandDef kEndpointDescriptionCommand{
    .name = "description",
    .about = "The endpoint's service-description blurb (ex-`resources`)",
    .long_about = "The endpoint's service-description blurb (ex-`resources`).\n\n"
                  "Bare `description` shows your own; `set` authors it. The cross-node projection over every visible "
                  "endpoint is `endpoint list --detail`.",
    .subcommands = kDescriptionActions,
    .sub_mode = SubMode::Optional,
    .run = run_endpoint_description,
};

// ---- endpoint/role.cpp
constexpr ArgDef kRoleArgs[] = {
    opt("id", "Which local endpoint (auto-detected from the session if omitted)").names_endpoint(),
    opt("overwrite",
        "Replace the role with the contents of <file> (the only writer); trailing white space, the final line "
        "break included, is trimmed, and ROLE_SET counts the bytes kept")
        .as(ValueKind::Path),
};

// Without --overwrite the command only prints the role, so the presence of that option decides
// between reading and writing.
int cmd_endpoint_role(const EndpointAction::Role& args, bool json);  // endpoint/role.cpp
// The byte count in ROLE_SET can be smaller than the file. A file holding "Reviewer" and a line
// feed is 9 bytes, of which 8 are kept and counted.
inline constexpr CommandDef kEndpointRoleCommand{
    .name = "role",
    .about = "Show or set the endpoint's durable **role** — a broad statement of purpose stored in the mind "
             "(`tracked/agents/<id>/live-role.md`), which replicates with the agent and renders FIRST at "
             "start-transition context injection. Bare `role` prints the current role; `--overwrite <file>` "
             "replaces it from a file. This is the **sole writer** of the role — no automated path (reconcile / "
             "echo-commune / signoff) ever mutates it",
    .args = kRoleArgs,
    .run = run_record<EndpointAction::Role, &cmd_endpoint_role>,
};

// The group.
inline constexpr const CommandDef* kEndpointCommands[] = {
    &kEndpointListCommand,   &kEndpointRunCommand,    &kEndpointForkCommand,        &kEndpointSuspendCommand,
    &kEndpointWakeCommand,   &kEndpointShutdownCommand, &kEndpointStopCommand,      &kEndpointRenameCommand,
    &kEndpointPurgeCommand,  &kEndpointDigestCommand, &kEndpointAccessCommand,      &kEndpointDescriptionCommand,
    &kEndpointRoleCommand,
};

// With SubMode::Optional, `kyt endpoint` without a verb is valid and runs run_endpoint_listing.
// That function is named directly, since the bare form has no record of its own to read here.
inline constexpr CommandDef kEndpointCommand{
    .name = "endpoint",
    .about = "Endpoint operations: list, lifecycle, fork, digest, access",
    .long_about = "Endpoint operations: list, lifecycle, fork, digest, access.\n\n"
                  "The noun home for per-endpoint verbs. Bare `kyt endpoint` renders the merged "
                  "listing — every member subnet's endpoints grouped by subnet, this session's own endpoint pinned "
                  "distinctly at the top.",
    .subcommands = kEndpointCommands,
    .sub_mode = SubMode::Optional,
    .run = run_endpoint_listing,
};

}  // namespace kyt::cli
