// kyt subnet join: pair this machine into an existing subnet. No handler in
// this build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// Describes `subnet join` with nothing mandatory, so the bare command parses and the record itself
// shows which values were left out. The reader passes on what was typed, and any prompting or
// checking has to come after it.
constexpr ArgDef kJoinArgs[] = {
    pos_opt("name", "The subnet to join (as named on the member machine)"),
    opt("code", "The current 6-digit code (`kyt subnet show-code` on a member machine, or your authenticator app)"),
    flag("verbose",
         "Print a detailed discovery trace (rendezvous attempts, elapsed vs deadline, the last concrete error) "
         "when the search struggles or fails — for diagnosing a join that can't find a member"),
};

}  // namespace

std::expected<SubnetAction::Join, CliError> SubnetAction::Join::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  // Name and code are both optional text, so swapping the two reads would still compile and put
  // each value in the other's field. Keep the order in step with the record's members.
  return r.done(Join{r.opt_text("name"), r.opt_text("code"), r.flag("verbose")});
}

extern constexpr CommandDef kSubnetJoinCommand{
    .name = "join",
    .about = "Pair this machine into an existing subnet (guided)",
    .long_about = "Pair this machine into an existing subnet (guided).\n\n"
                  "Finds a member machine over LAN + relay rendezvous and runs the code-authenticated pairing "
                  "ceremony against it. Prompts for the name and code when omitted (interactive terminals). Gated "
                  "behind OS elevation — joining enrolls this whole machine.",
    .args = kJoinArgs,
    .run = run_record<SubnetAction::Join>,
};

}  // namespace kyt::cli
