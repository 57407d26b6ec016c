// kyt endpoint purge <id>: permanently remove an endpoint and every record
// keyed on it. No handler in this build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// Reads one endpoint id and two switches into an EndpointAction::Purge record. The names in this
// array are the keys that from_arg_matches looks up, so a rename has to be made in both places.
constexpr ArgDef kPurgeArgs[] = {
    pos("id", "The endpoint id to remove"),
    flag("yes", "Skip the interactive confirmation (for scripts / CI)"),
    flag("force", "Stop the endpoint first if it is online, then purge"),
};

}  // namespace

std::expected<EndpointAction::Purge, CliError> EndpointAction::Purge::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  // yes and force are neighbouring flags filled by position. Swapped, they would still compile,
  // and a script that only meant to skip the question would ask for a stop as well.
  return r.done(Purge{r.text("id"), r.flag("yes"), r.flag("force")});
}

extern constexpr CommandDef kEndpointPurgeCommand{
    .name = "purge",
    .about = "Permanently remove an endpoint and every record keyed on it",
    .long_about = "Permanently remove an endpoint and every record keyed on it.\n\n"
                  "Deletes the perch tree (including its nested companion/worker perches and its shells), the "
                  "registry address, the endpoint's context branches and its node-local trust rows. Local only. "
                  "Offline-only: refuses while the endpoint is online — stop it first, or pass `--force` to "
                  "stop-then-purge. Irreversible: confirms interactively unless `--yes`.",
    .args = kPurgeArgs,
    .run = run_record<EndpointAction::Purge>,
};

}  // namespace kyt::cli
