// kyt subnet show-code [<name>]: a subnet's current pairing code. No handler in
// this build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// Describes `subnet show-code` with an optional name. The grammar can't tell how many subnets the
// node holds, so a missing name is accepted here and the rule about several subnets has to be
// applied after parsing.
constexpr ArgDef kShowCodeArgs[] = {
    pos_opt("name", "Which subnet's code to show. Required only when the node holds several"),
};

}  // namespace

std::expected<SubnetAction::ShowCode, CliError> SubnetAction::ShowCode::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  // opt_text leaves the field unset when no name was typed, where text() is used for the names
  // that create and leave require.
  return r.done(ShowCode{r.opt_text("name")});
}

extern constexpr CommandDef kSubnetShowCodeCommand{
    .name = "show-code",
    .about = "Show a subnet's current 6-digit pairing code (+ URI and QR)",
    .long_about = "Show a subnet's current 6-digit pairing code (+ URI and QR).\n\n"
                  "The re-provisioning surface: prints the same joining material as `create` — current code, "
                  "`otpauth://` URI, terminal QR, expiry. Gated behind OS elevation (or read the code from your "
                  "authenticator app). With no name the node's sole subnet is used; if it holds several, the name "
                  "is required (never guessed).",
    .args = kShowCodeArgs,
    .run = run_record<SubnetAction::ShowCode>,
};

}  // namespace kyt::cli
