// kyt subnet prune <node>: remove a dead node identity's trust rows. No handler
// in this build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// Describes `subnet prune`, which takes one required word and hands it on in a Prune record. The
// word is neither classified nor resolved here, so hex, prefix and label look the same when
// parsing ends.
constexpr ArgDef kPruneArgs[] = {
    pos("node", "The dead identity: pubkey hex, unambiguous prefix, or label"),
};

}  // namespace

std::expected<SubnetAction::Prune, CliError> SubnetAction::Prune::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  // Missing input surfaces through done(): `subnet prune` alone becomes a usage error that asks
  // for `<NODE>`.
  return r.done(Prune{r.text("node")});
}

extern constexpr CommandDef kSubnetPruneCommand{
    .name = "prune",
    .about = "Remove a dead node identity's trust rows (and registry rows)",
    .long_about = "Remove a dead node identity's trust rows (and registry rows).\n\n"
                  "The cleanup verb for a machine that re-paired under a new identity or is gone for good: its stale "
                  "trust rows cost a dial every pump tick. Takes a full pubkey hex, an unambiguous prefix, or a node "
                  "label. Gated behind OS elevation (trust mutation).",
    .args = kPruneArgs,
    .run = run_record<SubnetAction::Prune>,
};

}  // namespace kyt::cli
