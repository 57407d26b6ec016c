/*
 * Builds the whole command line as compile-time data: arrays of arguments go into command
 * definitions, and these are linked by pointer into lists of sub-commands up to the root. Each
 * definition also carries the function that runs it, either a run function that takes the
 * Invocation or a `cmd_` handler wrapped by run_record, which is given a typed record. The
 * handlers are only declared here and are defined in the .cpp file named beside them. At the end,
 * command_of turns a definition into its handle in the flat table while compiling, so code can
 * name a command without a lookup by text.
 */
#pragma once
// The command tree of `kyt` in its declarative form: every command, argument
// and help text, the top-level commands here and each group in its
// <group>/entries.h. It is read only while compiling: command_table.cpp
// derives the flat `CommandTable` the program uses from it, and tests
// compare the two. Including it costs nothing at run time as long as no
// code takes the address of a definition.
#include <span>

#include "kyt-cli/command_def.h"
#include "kyt-cli/command_flatten.h"
#include "kyt/command_table.h"
#include "kyt/adapter/entries.h"
#include "kyt/api/entries.h"
#include "kyt/daemon/entries.h"
#include "kyt/endpoint/entries.h"
#include "kyt/grant/entries.h"
#include "kyt/notif/entries.h"
#include "kyt/shell/entries.h"
#include "kyt/subnet/entries.h"
#include "kyt/update/entries.h"

namespace kyt::cli {

// ---- verbs/send.cpp
constexpr std::string_view kIdleOnlyConflicts[] = {"active_only"};
// The lists hold argument ids, with underscores, and each side of a pair names the other. They are
// named arrays at namespace scope so that they outlive the definitions that refer to them.
constexpr std::string_view kActiveOnlyConflicts[] = {"idle_only"};
// A second pair, separate from the first: nothing in these lists stops idle_only or active_only
// from being given together with prefer_native or force_native.
constexpr std::string_view kPreferNativeConflicts[] = {"force_native"};
constexpr std::string_view kForceNativeConflicts[] = {"prefer_native"};

// The ids here are what the `Send` record is read by, so renaming one means changing its reader as
// well. Neighbouring string literals are joined as they stand, so a help text split over lines
// needs its space at the end of the piece, as in "the " followed by "target's".
constexpr ArgDef kSendArgs[] = {
    pos("target", "Target perch id").names_endpoint(),
    opt("from", "Sender id carried structurally as the message `from` (auto-detected from session if omitted)"),
    flag("idle_only",
         "Deliver only when the target is idle (the idle/wake window); hold until then and never surface to the "
         "target's active poll")
        .with_conflicts(kIdleOnlyConflicts),
    flag("active_only",
         "Deliver only through the target's own poll (the no-interrupt hook channel); never wakes an idle "
         "target. Replaces the old --deferred")
        .with_alias("deferred")
        .with_conflicts(kActiveOnlyConflicts),
    flag("ephemeral", "Drop the message if it cannot be delivered in its window, instead of spooling until delivered"),
    flag("prefer_native",
         "Deliver through the target's translation binary when one is running, else fall back to the normal "
         "channel. Delivers regardless of idle/active")
        .with_conflicts(kPreferNativeConflicts),
    flag("force_native",
         "Deliver ONLY through the target's translation binary — no fallback and no spooling. If no binary is "
         "running the send is reported undelivered")
        .with_conflicts(kForceNativeConflicts),
    opt("json_payload",
        "Attach an opaque JSON metadata blob alongside the message body, carried verbatim for the receiving "
        "adapter to parse. Does not replace the body")
        .with_value_name("JSON"),
    flag("user_msg",
         "Request the `user-msg` type (the user's authority). Honored only from a user-backed origin (a Gateway "
         "endpoint, or the local user's own CLI); an agent-family sender is re-stamped to plain `msg`"),
};

// Declared ahead of the definition because its address is a template argument of run_record below.
int cmd_send(const CliCommand::Send& a);  // verbs/send.cpp
// `inline constexpr` makes this one object in the whole program, so a pointer or reference to it
// means the same definition in each source file. The initializers must follow the order of the
// members in CommandDef; those left out keep their defaults.
inline constexpr CommandDef kSendCommand{
    .name = "send",
    .about = "Send a message (body read from stdin); fire-and-forget",
    .args = kSendArgs,
    .run = run_record<CliCommand::Send, &cmd_send>,
};

// ---- verbs/ring.cpp
constexpr ArgDef kRingArgs[] = {
    pos("target", "Target perch id").names_endpoint(),
    opt("from", "Sender id (auto-detected from session if omitted)"),
    opt("timeout", "Seconds to wait for a reply before giving up").as(ValueKind::U64).with_default("60"),
};

// The record's `timeout` comes from an argument of kind U64 whose default is written as text,
// "60". Without the option the handler therefore gets 60 seconds, and the record must read it as a
// 64-bit number.
int cmd_ring(const CliCommand::Ring& a);  // verbs/ring.cpp
// The long text repeats `.about` word for word, then a period and an empty line. A test compares
// the two, so a change to one has to be made in the other.
inline constexpr CommandDef kRingCommand{
    .name = "ring",
    .about = "Send and block for a reply (body read from stdin)",
    .long_about = "Send and block for a reply (body read from stdin).\n\n"
                  "The reply body is printed to stdout; gives up after --timeout seconds. It reaches endpoints of "
                  "this machine only: a target on another machine is refused (RING_LOCAL_ONLY, exit 1); `kyt send` "
                  "reaches it there.",
    .args = kRingArgs,
    .run = run_record<CliCommand::Ring, &cmd_ring>,
};

// ---- verbs/ready.cpp
constexpr ArgDef kReadyArgs[] = {
    pos("id", "This agent's perch id"),
    flag("once",
         "Run a single drain+receive cycle, then exit (one-shot fallback for harnesses that cannot host a "
         "long-running listener)"),
    opt("subnet",
        "Home subnet for a NEW endpoint (required on a multi-subnet node — home is assigned at creation, never "
        "guessed)"),
};

// Only `id` must be given. `once` and `subnet` are optional, and the need for a subnet on a node
// with several is stated in the help text and not by this definition.
int cmd_ready(const CliCommand::Ready& args);  // verbs/ready.cpp
// The only top-level command here, apart from `ring`, whose help says that it blocks, so callers
// have to expect it not to return at once unless `--once` is given.
inline constexpr CommandDef kReadyCommand{
    .name = "ready",
    .about = "Become reachable: register the perch and listen (blocks)",
    .long_about = "Become reachable: register the perch and listen (blocks).\n\n"
                  "Drains the spooled backlog first; each received message prints to stdout. With --once, runs a "
                  "single drain+receive cycle and exits.",
    .args = kReadyArgs,
    .run = run_record<CliCommand::Ready, &cmd_ready>,
};

// kyt whoami: this session's own perch id, shown as the endpoint listing
// (run_whoami in endpoint/list.cpp).
inline constexpr CommandDef kWhoamiCommand{
    .name = "whoami",
    .about = "Print this session's own perch id",
    .long_about = "Print this session's own perch id.\n\n"
                  "Resolved from $ULK_SESSION_ID (the perch that recorded it), else $KYT_AGENT_ID, else the "
                  "perch whose process this command runs under: prints a SELF: line for it, then the endpoint "
                  "listing. When none of these gives an id, it prints the listing alone (what `kyt endpoint "
                  "list` prints) and exits 0.",
    .run = run_whoami,
};

// ---- verbs/how_to.cpp
constexpr ArgDef kHowToArgs[] = {
    pos_opt("topic", "The topic to print (omit to list available topics)"),
};

// Takes the JSON choice as a second parameter because kHowToArgs has no such argument: `--json` is
// defined on the root as a global flag.
int cmd_how_to(const CliCommand::HowTo& a, bool json);  // verbs/how_to.cpp
// `topic` is optional, so the bare `how-to` is a valid line and the handler must deal with a
// record that has no topic.
inline constexpr CommandDef kHowToCommand{
    .name = "how-to",
    .about = "Task-oriented instructions for agents: `how-to <topic>`",
    .long_about = "Task-oriented instructions for agents: `how-to <topic>`.\n\n"
                  "The binary's own usage guidance, written for an agent to read and follow. Bare `how-to` lists "
                  "the topics.",
    .args = kHowToArgs,
    .run = run_record<CliCommand::HowTo, &cmd_how_to>,
};

// ---- verbs/rc.cpp
constexpr std::string_view kRcViewConflicts[] = {"take"};
// Mirrors the list above, so `--view` and `--take` exclude each other whichever comes first.
constexpr std::string_view kTakeConflicts[] = {"view"};

// The two flags give three ways to attach: neither, `--view` or `--take`. Neither is the default,
// control without displacing anyone by request, and giving both is a conflict.
constexpr ArgDef kRcArgs[] = {
    pos("id", "The endpoint id whose broker-held session to attach").names_endpoint(),
    flag("view", "Read-only: render output, read no keys (ctrl-c leaves; ctrl-b d does nothing)")
        .with_conflicts(kRcViewConflicts),
    flag("take",
         "Take control: kick the current controller (a loud notice to them) and drive. Use on an endpoint "
         "another node controls. From the same machine it replaces the terminal that controls from there: that "
         "one ends with its displaced line and its keys no longer reach the program")
        .with_conflicts(kTakeConflicts),
};

// Takes the Invocation itself and not a record, so it goes into `.run` without run_record.
int run_rc(const Invocation& in);  // verbs/rc.cpp
// The key sequences and the RC_FAIL line in this text describe what run_rc does, so a change of
// its keys or exit codes has to be carried over here. The `**` and backtick markers must stay in
// pairs across the joined pieces, or the markup test fails.
inline constexpr CommandDef kRcCommand{
    .name = "rc",
    .about = "Attach a local terminal to a broker-held endpoint PTY",
    .long_about = "Attach a local terminal to a broker-held endpoint PTY.\n\n"
                  "Connects to a kyt-hosted session and drives it as a terminal. Local is the degenerate "
                  "single-node case of the cross-node attach (one pump, loopback peer). In control (the "
                  "default, or `--take`) detach with the **ctrl-b** prefix then `d` (`ctrl-b ctrl-b` sends a "
                  "literal ctrl-b); detaching leaves the session running on the broker. Inside tmux, whose "
                  "prefix is ctrl-b too, tmux takes the first one: press ctrl-b twice, then `d` (and ctrl-b "
                  "four times for a literal ctrl-b). `--view` watches "
                  "read-only: it reads no keys at all, so ctrl-b d does nothing there and **ctrl-c** leaves. "
                  "The ctrl-b keys hold only for a terminal: input that is not one (a pipe, a file) is "
                  "delivered whole and byte for byte, ctrl-b included, then the attach detaches. `--take` from "
                  "the same machine "
                  "replaces the terminal of this machine that controls: that one ends, displaced. Every failure "
                  "(no live session, a refusal, input that was not delivered, displaced, a connection lost for "
                  "good) prints one RC_FAIL line and exits 1.",
    .args = kRcArgs,
    .run = run_rc,
};

// ---- verbs/kyt.cpp
int run_kyt(const Invocation&);  // verbs/kyt.cpp
// Has no help text at all, which the tests allow: an empty long text is skipped and an empty
// one-line text has no markers to balance.
inline constexpr CommandDef kKytCommand{
    .name = "kyt",
    .hidden = true,
    .run = run_kyt,
};

// ---- verbs/spool_audit.cpp
constexpr ArgDef kSpoolAuditArgs[] = {
    pos("id", "The endpoint id whose spool to read"),
    flag("json", "Emit the audit rows as JSON (default: a human table)"),
};

// As with how-to, JSON arrives as a parameter of its own next to the record, though this command
// also lists a `json` flag among its arguments.
int cmd_spool_audit(const CliCommand::SpoolAudit& a, bool json);  // verbs/spool_audit.cpp
// Hidden commands are ordinary entries otherwise: this one is in the root's list and has a run, so
// typing its name works.
inline constexpr CommandDef kSpoolAuditCommand{
    .name = "spool-audit",
    .about = "Debug read of a perch's spool taker-audit (W5, REQ-SPOOL-TAKE-AUDIT): every retained row with WHO "
             "took it (leg + sid + pid + take wall-ms). Hidden — a diagnostic surface, not a public verb (so no "
             "docs-drift)",
    .args = kSpoolAuditArgs,
    .hidden = true,
    .run = run_record<CliCommand::SpoolAudit, &cmd_spool_audit>,
};

// ---- The root: its global --json flag and the top-level commands in order.

inline constexpr ArgDef kRootArgs[] = {
    flag("json",
         "Emit machine-readable JSON instead of the human view. Honored by the read/status commands "
         "(list, whoami, status, description, role, the *-list queries, how-to); action commands "
         "ignore it")
        .make_global(),
};

// The order is part of the contract, as a test compares it entry by entry. A new command needs its
// definition above or in a group's entries.h, its address here, and a row in that test.
inline constexpr const CommandDef* kTopLevelCommands[] = {
    &kSendCommand,     &kRingCommand,  &kReadyCommand, &kWhoamiCommand,  &kSubnetCommand, &kHowToCommand,
    &kEndpointCommand, &kRcCommand,    &kGrantCommand, &kAdapterCommand, &kShellCommand,  &kNotifCommand,
    &kUpdateCommand,   &kApiCommand,   &kDaemonCommand, &kKytCommand,    &kSpoolAuditCommand,
};

// The bare `kyt`: the endpoint picker on a terminal, else the root help
// (dispatch.cpp).
int run_root(const Invocation& in);

// Optional means that `kyt` alone is a complete line, which is why the root has a run of its own.
// KYT_RELEASE_REPOSITORY_PAGE has to be a string literal, because it is joined to the text before
// it while compiling.
inline constexpr CommandDef kRootCommand{
    .name = kProgramName,
    .about = "kyt — a harness-independent core for an agent ecosystem: inter-agent messaging, live-agent "
             "lifecycle, terminal hosting, P2P networking, seamless self-update. Docs: " KYT_RELEASE_REPOSITORY_PAGE,
    .args = kRootArgs,
    .subcommands = kTopLevelCommands,
    .sub_mode = SubMode::Optional,
    .run = run_root,
};

// Optional and a list at once: `kyt help` gives no words, and `kyt help endpoint access` gives
// two, which together name one nested command.
inline constexpr ArgDef kHelpArgs[] = {
    pos_opt("command", "Print help for the subcommand(s)").many().with_value_name("COMMAND"),
};

// The parser's built-in `help` sub-command, offered by every command that has
// sub-commands.
inline constexpr CommandDef kHelpCommand{
    .name = "help",
    .about = "Print this message or the help of the given subcommand(s)",
    .args = kHelpArgs,
};

// The roots of the flat table: the root `kyt` is command 0, the built-in
// `help` command 1.
inline constexpr const CommandDef* kTreeRoots[] = {&kRootCommand, &kHelpCommand};

// The handle of `Def` in the flat table.
template <const CommandDef& Def>
Command command_of() {
  // The search runs while compiling and starts from both roots. kRootCommand gives 0, kHelpCommand
  // gives 1, and a definition that no list of sub-commands leads to gives a negative number.
  constexpr int index = command_index(kTreeRoots, Def);
  // Stops the build for a definition left out of its group's list. Without it the cast below would
  // turn -1 into 65535, an index that has nothing to do with `Def`.
  static_assert(index >= 0, "not in the command tree");
  // A handle is just the table's address and a 16-bit index, so it is cheap to pass by value, as
  // the tests do.
  return Command(&kCommandTable, static_cast<std::uint16_t>(index));
}

}  // namespace kyt::cli
