// kyt subnet leave <name>: drop a subnet's membership from this node. No
// handler in this build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// Describes `subnet leave` with one required name and no confirmation flag, and maps the match
// straight into a Leave record for run_record to use. Nothing is removed here, as the code ends at
// the parsed record.
constexpr ArgDef kLeaveArgs[] = {
    pos("name", "The held subnet to leave"),
};

}  // namespace

std::expected<SubnetAction::Leave, CliError> SubnetAction::Leave::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  // The key given to text() has to be the name declared in kLeaveArgs, because the two are linked
  // by string.
  return r.done(Leave{r.text("name")});
}

extern constexpr CommandDef kSubnetLeaveCommand{
    .name = "leave",
    .about = "Exit a subnet: drop its membership and trust material from this node",
    .long_about = "Exit a subnet: drop its membership and trust material from this node.\n\n"
                  "Removes the subnet's seed, its trust rows, its serve-state, and its registry snapshot here. "
                  "Gated behind OS elevation (membership exit destroys trust material). The remaining members still "
                  "hold the old seed — rotate it there if this machine should not rejoin.",
    .args = kLeaveArgs,
    .run = run_record<SubnetAction::Leave>,
};

}  // namespace kyt::cli
