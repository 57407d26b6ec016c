// kyt subnet attach <name>: resume serving a detached subnet. Shares its handler
// with `subnet detach` (SubnetAction::Serve); none in this build.
#include "kyt/command_table.h"
#include "kyt/shell_handlers.h"
#include "kyt/subnet_handlers.h"

namespace kyt::cli {

namespace {

constexpr ArgDef kAttachArgs[] = {
    pos("name", "The held subnet to serve again"),
    flag("save", "Also persist as the startup default (survives daemon restarts)"),
};

// This build's handler: none.
constexpr SubnetAction::Serve::Handler kAttachHandler = &cmd_subnet_serve;

int run_attach(const Invocation& in) {
  auto a = SubnetAction::Attach::from_arg_matches(in.matches());
  if (!a) return in.usage_error(a.error());
  return in.call<SubnetAction::Serve>(kAttachHandler, a->name, false, a->save);
}

}  // namespace

std::expected<SubnetAction::Attach, CliError> SubnetAction::Attach::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Attach{r.text("name"), r.flag("save")});
}

extern constexpr CommandDef kSubnetAttachCommand{
    .name = "attach",
    .about = "Resume serving a detached subnet",
    .long_about = "Resume serving a detached subnet.\n\n"
                  "Advertising + connecting restart within one pump cadence.",
    .args = kAttachArgs,
    .run = run_attach,
};

}  // namespace kyt::cli
