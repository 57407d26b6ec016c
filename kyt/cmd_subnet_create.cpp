// kyt subnet create <name>: mint a fresh subnet. No handler in this build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// Describes `subnet create` to the command tree: one required positional, a reader that turns the
// matches into a Create record, and a table entry that runs through run_record instead of a
// hand-written run function.
constexpr ArgDef kCreateArgs[] = {
    pos("name", "The new subnet's name"),
};

}  // namespace

std::expected<SubnetAction::Create, CliError> SubnetAction::Create::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  // The name is read before done() is entered, since an argument is evaluated before its call.
  return r.done(Create{r.text("name")});
}

extern constexpr CommandDef kSubnetCreateCommand{
    .name = "create",
    .about = "Mint a fresh subnet and print its joining material",
    .long_about = "Mint a fresh subnet and print its joining material.\n\n"
                  "This node becomes the sole seed-holder. Prints the current 6-digit code, the `otpauth://` "
                  "provisioning URI, and a terminal QR of it. Gated behind OS elevation (the seed-reveal path).",
    .args = kCreateArgs,
    .run = run_record<SubnetAction::Create>,
};

}  // namespace kyt::cli
