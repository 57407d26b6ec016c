// kyt subnet detach <name>: stop serving a held subnet. Shares its handler
// with `subnet attach` (SubnetAction::Serve); none in this build.
#include "kyt/command_table.h"
#include "kyt/shell_handlers.h"
#include "kyt/subnet_handlers.h"

namespace kyt::cli {

namespace {

// Handles `subnet detach` by turning the matches into a Detach record and forwarding its fields to
// the serve call. run_detach stops with a usage error if the record can't be built. The fixed true
// it passes is what sets it apart from run_attach, which passes false in the same place.
constexpr ArgDef kDetachArgs[] = {
    pos("name", "The held subnet to stop serving"),
    flag("save", "Also persist as the startup default (survives daemon restarts)"),
};

// This build's handler: none.
constexpr SubnetAction::Serve::Handler kDetachHandler = &cmd_subnet_serve;

int run_detach(const Invocation& in) {
  auto a = SubnetAction::Detach::from_arg_matches(in.matches());
  // Must come before the fields are read: on failure the expected holds a CliError and there is no
  // record behind a->.
  if (!a) return in.usage_error(a.error());
  // `subnet detach home` arrives as "home", true, false; adding `--save` turns the last value
  // true.
  return in.call<SubnetAction::Serve>(kDetachHandler, a->name, true, a->save);
}

}  // namespace

std::expected<SubnetAction::Detach, CliError> SubnetAction::Detach::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Detach{r.text("name"), r.flag("save")});
}

extern constexpr CommandDef kSubnetDetachCommand{
    .name = "detach",
    .about = "Stop serving a held subnet (the daemon keeps running)",
    .long_about = "Stop serving a held subnet (the daemon keeps running).\n\n"
                  "The membership (seed) stays on disk, but this node neither advertises into nor connects to the "
                  "subnet — pairing responder, rendezvous meet, and registry gossip all skip it. Takes effect within "
                  "one pump cadence; `kyt subnet attach` reverses it.",
    .args = kDetachArgs,
    .run = run_detach,
};

}  // namespace kyt::cli
