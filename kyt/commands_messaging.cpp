// The messaging and session commands: send, ring, ready, whoami, how-to, rc,
// and the hidden kyt and spool-audit.
#include "kyt/command_tree.h"

namespace kyt::cli {

namespace {

// Named after the flag that carries it and holding the id of the flag it excludes, so each pair is
// declared from both sides. Ids are written with underscores and must match an argument of the
// same command.
constexpr std::string_view kIdleOnlyConflicts[] = {"active_only"};
constexpr std::string_view kActiveOnlyConflicts[] = {"idle_only"};
// The native pair is separate from the idle/active pair: the table forbids --prefer-native with
// --force-native, but declares no conflict between, say, --idle-only and --force-native.
constexpr std::string_view kPreferNativeConflicts[] = {"force_native"};
constexpr std::string_view kForceNativeConflicts[] = {"prefer_native"};

// The target is the one positional; the message body is no argument at all, as it comes from
// stdin. The alias lets --deferred still select active_only, so scripts using the old spelling go
// on parsing.
constexpr ArgDef kSendArgs[] = {
    pos("target", "Target perch id"),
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

// The timeout is a U64 count of seconds with its default given as text, so `ring` without
// --timeout waits up to 60 seconds for the reply.
constexpr ArgDef kRingArgs[] = {
    pos("target", "Target perch id"),
    opt("from", "Sender id (auto-detected from session if omitted)"),
    opt("timeout", "Seconds to wait for a reply before giving up").as(ValueKind::U64).with_default("60"),
};

// subnet is not marked required, because the need for it depends on the node and on whether the
// endpoint is new, which a static table cannot express. Its help text carries that rule instead.
constexpr ArgDef kReadyArgs[] = {
    pos("id", "This agent's perch id"),
    flag("once",
         "Run a single drain+receive cycle, then exit (one-shot fallback for harnesses that cannot host a "
         "long-running listener)"),
    opt("subnet",
        "Home subnet for a NEW endpoint (required on a multi-subnet node — home is assigned at creation, never "
        "guessed)"),
};

// Optional, so that a bare `how-to` parses and can list the topics.
constexpr ArgDef kHowToArgs[] = {
    pos_opt("topic", "The topic to print (omit to list available topics)"),
};

// Crosswise like the send pairs: the array for view holds take, and the one for take holds view.
constexpr std::string_view kViewConflicts[] = {"take"};
constexpr std::string_view kTakeConflicts[] = {"view"};

// Neither flag is required, and at most one may be given, since watching read-only and taking
// control exclude each other.
constexpr ArgDef kRcArgs[] = {
    pos("id", "The endpoint id whose broker-held session to attach"),
    flag("view", "Read-only: render output, forward no input").with_conflicts(kViewConflicts),
    flag("take",
         "Take control: kick the current controller (a loud notice to them) and drive. Use on an endpoint "
         "another node controls")
        .with_conflicts(kTakeConflicts),
};

// The root also declares a global `json`. The duplicate-id test works command by command, so it
// does not compare this flag with that one.
constexpr ArgDef kSpoolAuditArgs[] = {
    pos("id", "The endpoint id whose spool to read"),
    flag("json", "Emit the audit rows as JSON (default: a human table)"),
};

}  // namespace

// extern gives this constant external linkage, which the table in commands_root.cpp relies on to
// take its address; the other commands below follow the same pattern. There is no long_about, so
// the about text is the whole help.
extern constexpr CommandDef kSendCommand{
    .name = "send",
    .about = "Send a message (body read from stdin); fire-and-forget",
    .args = kSendArgs,
};

// The long text refers to --timeout by its flag name, so renaming that id in kRingArgs means
// editing this text as well.
extern constexpr CommandDef kRingCommand{
    .name = "ring",
    .about = "Send and block for a reply (body read from stdin)",
    .long_about = "Send and block for a reply (body read from stdin).\n\n"
                  "The reply body is printed to stdout; gives up after --timeout seconds.",
    .args = kRingArgs,
};

extern constexpr CommandDef kReadyCommand{
    .name = "ready",
    .about = "Become reachable: register the perch and listen (blocks)",
    .long_about = "Become reachable: register the perch and listen (blocks).\n\n"
                  "Drains the spooled backlog first; each received message prints to stdout. With --once, runs a "
                  "single drain+receive cycle and exits.",
    .args = kReadyArgs,
};

// No arguments: the id is looked up in the environment variables named in the long text, not
// passed in.
extern constexpr CommandDef kWhoamiCommand{
    .name = "whoami",
    .about = "Print this session's own perch id",
    .long_about = "Print this session's own perch id.\n\n"
                  "Resolved from $ULK_SESSION_ID / $KYT_AGENT_ID.",
};

// The opening of the long text repeats the backticks too, because the test compares the raw
// strings before any rendering.
extern constexpr CommandDef kHowToCommand{
    .name = "how-to",
    .about = "Task-oriented instructions for agents: `how-to <topic>`",
    .long_about = "Task-oriented instructions for agents: `how-to <topic>`.\n\n"
                  "The binary's own usage guidance, written for an agent to read and follow. Bare `how-to` lists "
                  "the topics.",
    .args = kHowToArgs,
};

// Backticks and double asterisks are markup for the help renderer and have to come in closed
// pairs; a leftover marker in the plain rendering fails HelpMarkupIsBalanced.
extern constexpr CommandDef kRcCommand{
    .name = "rc",
    .about = "Attach a local terminal to a broker-held endpoint PTY",
    .long_about = "Attach a local terminal to a broker-held endpoint PTY.\n\n"
                  "Connects to an kyt-hosted session and drives it as a terminal. Local is the degenerate "
                  "single-node case of the cross-node attach (one pump, loopback peer). Detach with the "
                  "**ctrl-b** prefix then `d` (`ctrl-b ctrl-b` sends a literal ctrl-b); detaching leaves the "
                  "session running on the broker. `--view` watches read-only.",
    .args = kRcArgs,
};

// Only a name and the hidden mark. sub_mode keeps its default, which the table test expects to be
// SubMode::None, and the empty long_about exempts the command from the long help test.
extern constexpr CommandDef kKytCommand{
    .name = "kyt",
    .hidden = true,
};

// Hidden, yet it still has an entry in kTopLevel, where the table test expects it last.
extern constexpr CommandDef kSpoolAuditCommand{
    .name = "spool-audit",
    .about = "Debug read of a perch's spool taker-audit (W5, REQ-SPOOL-TAKE-AUDIT): every retained row with WHO "
             "took it (leg + sid + pid + take wall-ms). Hidden — a diagnostic surface, not a public verb (so no "
             "docs-drift)",
    .args = kSpoolAuditArgs,
    .hidden = true,
};

}  // namespace kyt::cli
