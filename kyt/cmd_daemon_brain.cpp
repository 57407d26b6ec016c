// kyt daemon brain: the brain child process the broker spawns and supervises
// (hidden).
#include "kyt-brain/brain_process.h"
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// The names here are the keys that from_arg_matches reads by, so a rename must be made in both
// places. Defaults are written as text: a bare `kyt daemon brain` yields generation 0 and reason
// `cold`.
constexpr ArgDef kBrainArgs[] = {
    opt("generation", "Broker-owned generation counter for this brain instance (KH-2.4)")
        .as(ValueKind::U64)
        .with_default("0"),
    opt("start_reason",
        "Why the broker spawned this brain: `cold` | `crash` | `update` (parsed leniently — an unknown value "
        "defaults to `cold`)")
        .with_default("cold"),
};

}  // namespace

// The braces fill Brain by position, so the reads must stay in the order of its fields. Both reads
// finish before done is entered, and done wraps the record as the expected result.
std::expected<DaemonAction::Brain, CliError> DaemonAction::Brain::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Brain{r.u64("generation"), r.text("start_reason")});
}

// Blocks for as long as run_brain_main does and hands its result back as the exit code. The reason
// is passed on as plain text, unchecked here.
int cmd_daemon_brain(const DaemonAction::Brain& args) {
  return brain::run_brain_main(args.generation, args.start_reason);
}

// A namespace-scope constexpr has internal linkage by default; extern makes this definition
// visible to the other source files that name it.
extern constexpr CommandDef kDaemonBrainCommand{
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

}  // namespace kyt::cli
