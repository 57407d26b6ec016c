// kyt subnet detach <name>: stop serving a held subnet. Shares its handler
// with `subnet attach` (SubnetAction::Serve); none in this build.
#include "kyt/command_table.h"
#include "kyt/shell/handlers.h"
#include "kyt/subnet/handlers.h"

namespace kyt::cli {

namespace {

// This build's handler: none.
constexpr SubnetAction::Serve::Handler kDetachHandler = &cmd_subnet_serve;

}  // namespace

int run_subnet_detach(const Invocation& in) {
  auto a = SubnetAction::Detach::from_arg_matches(in.matches());
  if (!a) return in.usage_error(a.error());
  return in.call<SubnetAction::Serve>(kDetachHandler, a->name, true, a->save);
}

std::expected<SubnetAction::Detach, CliError> SubnetAction::Detach::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Detach{r.text("name"), r.flag("save")});
}

}  // namespace kyt::cli
