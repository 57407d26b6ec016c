// kyt subnet create <name>: mints a subnet with this node as its sole
// seed-holder and prints what other machines need to join it.
#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/joining_material.h"
#include "kyt-cli/unreadable_line.h"
#include "kyt-identity/subnet_state_reads.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-proto/subnet_name.h"
#include "kyt/command_table.h"
#include "kyt/subnet/handlers.h"

namespace kyt::cli {

std::optional<int> refuse_bad_subnet_name(std::string_view name) {
  auto valid = proto::validate_subnet_name(name);
  if (valid) return std::nullopt;
  print_err(fmt::format("USAGE: {}\n", valid.error()));
  return 2;
}

int cmd_subnet_create(const SubnetAction::Create& args) {
  if (auto refused = refuse_bad_subnet_name(args.name)) return *refused;
  // Whether the subnet exists is not told from a store that cannot be read.
  if (said_unreadable("SUBNET_CREATE_FAIL", store::unreadable_subnet_store())) return 1;
  store::SubnetStore subnets = store::SubnetStore::load();
  const CodeSubnetChoice choice = resolve_code_subnet(subnets, std::nullopt, args.name);
  const CodeOutcome outcome = created_subnet_outcome(choice, daemon::unix_now_secs(), is_process_elevated());
  return report_code_outcome(outcome, choice, true);
}

std::expected<SubnetAction::Create, CliError> SubnetAction::Create::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Create{r.text("name")});
}

}  // namespace kyt::cli
