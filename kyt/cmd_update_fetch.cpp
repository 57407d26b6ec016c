// kyt update fetch: fetch and stage the latest signed release. No handler in
// this build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// Describes `update fetch`, where channel, tag and apply are all optional, so the bare command
// parses. The table sets no conflict between channel and tag, and both reach the record if both
// are typed.
constexpr ArgDef kFetchArgs[] = {
    opt("channel",
        "Accept a release on this channel instead of the node's pin (e.g. `beta`). Default: the node's pinned "
        "channel"),
    opt("tag", "Fetch a specific release tag (e.g. `v0.3.1`) instead of the latest"),
    flag("apply",
         "Fetch then install in one step — apply the staged update even if the latest was already downloaded. "
         "The one-shot \"get me to the latest\""),
};

}  // namespace

std::expected<UpdateAction::Fetch, CliError> UpdateAction::Fetch::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  // Channel and tag have the same type, so their order here is what keeps them apart; a swap would
  // compile.
  return r.done(Fetch{r.opt_text("channel"), r.opt_text("tag"), r.flag("apply")});
}

extern constexpr CommandDef kUpdateFetchCommand{
    .name = "fetch",
    .about = "Fetch the latest signed release from the GitHub origin and stage it (then `kyt update apply`). "
             "Bootstraps a node with no peer to pull from",
    .args = kFetchArgs,
    .run = run_record<UpdateAction::Fetch>,
};

}  // namespace kyt::cli
