// kyt subnet status [<name>] (and the bare kyt subnet, which adds its hint
// lines): this machine's subnet memberships. No handler in this build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

constexpr ArgDef kStatusArgs[] = {
    pos_opt("name", "Limit to one subnet (all member subnets otherwise)"),
    flag("nodes", "Per-node rows: label, online/offline, [online endpoints/total]"),
};

// This build's handler: none.
constexpr SubnetAction::Status::Handler kHandler = nullptr;

int run(const Invocation& in) {
  auto a = SubnetAction::Status::from_arg_matches(in.matches());
  if (!a) return in.usage_error(a.error());
  return in.call<SubnetAction::Status>(kHandler, *a, false, in.json());
}

}  // namespace

std::expected<SubnetAction::Status, CliError> SubnetAction::Status::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Status{r.opt_text("name"), r.flag("nodes")});
}

int run_subnet_overview(const Invocation& in) {
  return in.call<SubnetAction::Status>(kHandler, SubnetAction::Status{}, true, in.json());
}

extern constexpr CommandDef kSubnetStatusCommand{
    .name = "status",
    .about = "Show subnet membership: name, paired nodes, endpoints",
    .long_about = "Show subnet membership: name, paired nodes, endpoints.\n\n"
                  "Never prints seeds, epochs, or pairing codes. Bare `kyt subnet` is the same view.",
    .args = kStatusArgs,
    .run = run,
};

}  // namespace kyt::cli
