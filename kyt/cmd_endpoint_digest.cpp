// kyt endpoint digest <id>: a session's live activity buffer. No handler in
// this build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// Parses the digest arguments into an EndpointAction::Digest record and describes the command for
// the command table. The argument array, from_arg_matches and kEndpointDigestCommand are tied
// together by the argument names and by run_record, which is given the record type alone.
constexpr ArgDef kDigestArgs[] = {
    pos("id", "The (local) endpoint id to read"),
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

}  // namespace

std::expected<EndpointAction::Digest, CliError> EndpointAction::Digest::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  // The braces fill Digest by position, so this order must follow its fields. Each read also has
  // to fit the kind declared above: last is Usize and after is U64.
  return r.done(Digest{r.text("id"), r.flag("follow"), r.opt_usize("last"), r.opt_u64("after")});
}

extern constexpr CommandDef kEndpointDigestCommand{
    .name = "digest",
    .about = "Show a session's live activity buffer (session digest)",
    .long_about = "Show a session's live activity buffer (session digest).\n\n"
                  "The at-a-glance \"what is this agent doing now\" view — a projection of the endpoint's normalized "
                  "session logs. Pulls a snapshot, or `--follow`s the delta-stream. Local endpoints only.",
    .args = kDigestArgs,
    .run = run_record<EndpointAction::Digest>,
};

}  // namespace kyt::cli
