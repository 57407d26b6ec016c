// kyt endpoint fork <src> <new-id> --subnet <s>: fork an endpoint into another
// subnet as a new identity. No handler in this build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// Turns the fork command line into an EndpointAction::Fork record. The array declares what may be
// typed, from_arg_matches reads the values back under the same names, and kEndpointForkCommand
// joins both through run_record.
constexpr ArgDef kForkArgs[] = {
    pos("src", "The source endpoint (must exist on this node)"),
    pos("new_id", "The fork's id (must differ from the source on the same node)"),
    opt("subnet", "The fork's home subnet — the target (must be a member)").require(),
    flag("delete_source", "Delete the source endpoint (perch + tracked mind) after the copy"),
};

}  // namespace

std::expected<EndpointAction::Fork, CliError> EndpointAction::Fork::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  // subnet is read as plain text, not as an optional, because its option is marked require()
  // above; dropping that mark means changing this read too. Values go in by position, so swapping
  // src and new_id would still compile.
  return r.done(Fork{r.text("src"), r.text("new_id"), r.text("subnet"), r.flag("delete_source")});
}

extern constexpr CommandDef kEndpointForkCommand{
    .name = "fork",
    .about = "Fork an endpoint into another subnet as a NEW identity",
    .long_about = "Fork an endpoint into another subnet as a NEW identity.\n\n"
                  "Home subnets are immutable — a fork is the cross-subnet move, never a re-home. The fork is seeded "
                  "with a one-time copy of the source's mind (live + project tiers) and the two diverge at once: no "
                  "ongoing sync. The source is untouched unless --delete-source. Same-node only for now: one node "
                  "holds one perch per name, so a local fork needs a new id.",
    .args = kForkArgs,
    .run = run_record<EndpointAction::Fork>,
};

}  // namespace kyt::cli
