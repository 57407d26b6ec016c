// kyt subnet revoke <nodes>...: revoke nodes fleet-wide and rotate the seed. No
// handler in this build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// Describes `subnet revoke`, whose positional repeats, so one command line can name several nodes
// and yields one Revoke record. The flag is declared with underscores but typed as
// `--force-rotate-seed`. It may stand between the nodes without ending the list.
constexpr ArgDef kRevokeArgs[] = {
    pos("nodes", "The identities to revoke: pubkey hex, unambiguous prefix, or label").many(),
    flag("force_rotate_seed",
         "Rotate the seed immediately instead of at the window's close — the compromised-node path (a benign "
         "offliner may then fall behind and must re-pair rather than re-seed)"),
};

}  // namespace

std::expected<SubnetAction::Revoke, CliError> SubnetAction::Revoke::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  // `revoke n1 --force-rotate-seed n2 n3` gives the list n1, n2, n3 and a true flag. A line with
  // the flag but no node is a usage error, so a record that gets through names at least one node.
  return r.done(Revoke{r.list("nodes"), r.flag("force_rotate_seed")});
}

extern constexpr CommandDef kSubnetRevokeCommand{
    .name = "revoke",
    .about = "Revoke node(s) fleet-wide and rotate the subnet seed",
    .long_about = "Revoke node(s) fleet-wide and rotate the subnet seed.\n\n"
                  "The real revocation (vs `prune`'s local cleanup): writes a PROPAGATING roster tombstone now — so "
                  "every member drops the node within a roster round — then schedules one seed rotation at the "
                  "close of a coalescing window (default 1h); further revokes in the window join the same rotation "
                  "(one epoch bump). Benign offliners auto-heal across the rotation (re-seed grace); the revoked "
                  "node is locked out and must re-pair. Each target is a pubkey hex, an unambiguous prefix, or a "
                  "label. Gated behind OS elevation.",
    .args = kRevokeArgs,
    .run = run_record<SubnetAction::Revoke>,
};

}  // namespace kyt::cli
