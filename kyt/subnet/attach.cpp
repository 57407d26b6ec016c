// kyt subnet attach <name>: resume serving a detached subnet. Shares its handler
// with `subnet detach` (SubnetAction::Serve); none in this build.
#include "kyt/command_table.h"
#include "kyt/shell/handlers.h"
#include "kyt/subnet/handlers.h"

namespace kyt::cli {

namespace {

// This build's handler: none.
constexpr SubnetAction::Serve::Handler kAttachHandler = &cmd_subnet_serve;

}  // namespace

int run_subnet_attach(const Invocation& in) {
  auto a = SubnetAction::Attach::from_arg_matches(in.matches());
  if (!a) return in.usage_error(a.error());
  return in.call<SubnetAction::Serve>(kAttachHandler, a->name, false, a->save);
}

std::expected<SubnetAction::Attach, CliError> SubnetAction::Attach::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Attach{r.text("name"), r.flag("save")});
}

}  // namespace kyt::cli
